#include "collector/descendants.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "collector/lifecycle.h"

namespace vorkel::collect {
namespace {

// The page that every descendant shares with the collecting process. Slots are claimed in
// order, each by the first launch of one descendant, and never given back: a slot with a
// process id of 0 ends the claimed ones.
struct DescendantSlot {
  std::atomic<pid_t> pid{0};
  std::atomic<uint64_t> launch_calls{0};
};

struct DescendantPage {
  std::atomic<uint64_t> unlisted_calls{0};  // of the descendants that found no free slot
  DescendantSlot slots[kDescendantSlots];
};

// Shared between processes: only atomics that take no lock work there.
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(DescendantPage) <= 4096, "one page");

// Set once, before any child can have been made, and never unmapped: a descendant inherits it
// at the same address.
std::atomic<DescendantPage*> page{nullptr};

// True when the process `pid` has ended: it is gone, or only its exit status waits to be
// collected. A process that cannot be looked at counts as living, which only ever marks more.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) {
    return true;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT;
  }
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return false;
  }
  text[n] = '\0';
  // "pid (command) state ...": the command may hold any byte, a ")" too.
  const char* const close_paren = std::strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') {
    return false;
  }
  const char state = close_paren[2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

void OpenDescendantPage() noexcept {
  void* const memory = mmap(nullptr, sizeof(DescendantPage), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return;
  }
  page.store(new (memory) DescendantPage(), std::memory_order_release);
}

void NoteDescendantLaunch() noexcept {
  if (!InForkedChild()) {
    return;
  }
  DescendantPage* const p = page.load(std::memory_order_acquire);
  if (p == nullptr) {
    return;
  }
  const pid_t self = getpid();
  for (DescendantSlot& slot : p->slots) {
    pid_t owner = slot.pid.load();
    if (owner == 0 && slot.pid.compare_exchange_strong(owner, self)) {
      owner = self;
    }
    if (owner == self) {
      slot.launch_calls.fetch_add(1);
      return;
    }
  }
  p->unlisted_calls.fetch_add(1);
}

DescendantWatch::DescendantWatch() : seen_(kDescendantSlots) {}

bool DescendantWatch::watching() const {
  return page.load(std::memory_order_acquire) != nullptr;
}

void DescendantWatch::BeforeRead() {
  DescendantPage* const p = page.load(std::memory_order_acquire);
  if (p == nullptr) {
    return;
  }
  for (size_t i = 0; i < kDescendantSlots; ++i) {
    const pid_t pid = p->slots[i].pid.load();
    if (pid == 0) {
      break;
    }
    Seen& seen = seen_[i];
    const uint64_t calls = p->slots[i].launch_calls.load();
    seen.ended_before_read =
        calls > 0 && !(seen.finished && calls == seen.calls_when_finished) && Ended(pid);
  }
}

std::vector<DescendantLaunches> DescendantWatch::AfterRead() {
  std::vector<DescendantLaunches> found = Find();
  const bool running =
      std::none_of(found.begin(), found.end(), [](const DescendantLaunches& d) { return d.ended; });
  repeats_ = !found.empty() && running && found == last_ ? repeats_ + 1 : 0;
  last_ = found;
  return found;
}

bool DescendantWatch::MayFind() const {
  DescendantPage* const p = page.load(std::memory_order_acquire);
  if (p == nullptr) {
    return false;
  }
  for (size_t i = 0; i < kDescendantSlots; ++i) {
    if (p->slots[i].pid.load() == 0) {
      break;
    }
    const Seen& seen = seen_[i];
    const uint64_t calls = p->slots[i].launch_calls.load();
    if (calls != 0 && !(seen.finished && calls == seen.calls_when_finished)) {
      return true;
    }
  }
  return p->unlisted_calls.load() > 0;
}

std::vector<DescendantLaunches> DescendantWatch::Find() {
  std::vector<DescendantLaunches> found;
  DescendantPage* const p = page.load(std::memory_order_acquire);
  if (p == nullptr) {
    return found;
  }
  for (size_t i = 0; i < kDescendantSlots; ++i) {
    const pid_t pid = p->slots[i].pid.load();
    if (pid == 0) {
      break;
    }
    Seen& seen = seen_[i];
    const uint64_t calls = p->slots[i].launch_calls.load();
    // More calls after its end: the process id was given to another descendant since.
    if (calls == 0 || (seen.finished && calls == seen.calls_when_finished)) {
      continue;
    }
    found.push_back({pid, calls, seen.ended_before_read});
    seen.finished = seen.ended_before_read;
    seen.calls_when_finished = calls;
    seen.ended_before_read = false;
  }
  // Those beyond the slots cannot be told apart, nor their ends: every collection from their
  // first launch on is unsure.
  if (const uint64_t unlisted = p->unlisted_calls.load(); unlisted > 0) {
    found.push_back({0, unlisted, false});
  }
  return found;
}

}  // namespace vorkel::collect
