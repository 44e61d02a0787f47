/*
 * Moves the process-wide state one way, out of live: an unload takes it only from live, while a
 * fork overwrites whatever the child inherited.
 */
#include "collector/lifecycle.h"

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "collector/descendants.h"

namespace vorkel::collect {
namespace {

using lifecycle::kForkedChild;
using lifecycle::kLive;
using lifecycle::kUnloaded;
using lifecycle::state;

std::once_flag fork_handler;

void ChildAfterFork() {
  state.store(kForkedChild, std::memory_order_relaxed);
}

}  // namespace

void MarkUnloaded() {
  // In a forked child the exchange fails, so the child stays kForkedChild; a repeated call changes
  // nothing either.
  int expected = kLive;
  state.compare_exchange_strong(expected, kUnloaded, std::memory_order_acq_rel);
}

bool InForkedChild() {
  return state.load(std::memory_order_acquire) == kForkedChild;
}

void WatchForks() {
  std::call_once(fork_handler, [] {
    // The page first: a child made from now on must find it.
    OpenDescendantPage();
    pthread_atfork(nullptr, nullptr, ChildAfterFork);
  });
}

bool OnlyThreadLeft() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return false;
  }
  int threads = 0;
  for (const dirent* entry; (entry = readdir(tasks)) != nullptr;) {
    // Each thread has one entry besides these two: with two threads the count ends at 2 and the
    // answer is false.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ++threads;
    }
  }
  closedir(tasks);
  return threads == 1;
}

}  // namespace vorkel::collect
