/*
 * Queues file copies under one mutex for worker threads, which run them outside the lock.
 * in_flight_ counts an item from queuing until its totals are merged, so zero also means that its
 * file has been ended. Wait() must return before the caller looks at a file's outcome, and it
 * hands over the merged totals.
 */
#include "sections/copy_pool.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <utility>

#include "base/log.h"

namespace vorkel::sections {

std::unique_ptr<CopyPool> CopyPool::Make(unsigned workers) {
  std::unique_ptr<CopyPool> pool(new CopyPool());
  // The workers take none of the application's signals, as the collector's own thread does.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so signals are blocked before the loop and
  // the caller's mask comes back after it.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      pool->threads_.emplace_back(&CopyPool::Run, pool.get());
    }
  } catch (const std::exception& e) {
    VORKEL_DEBUG("Sections are copied with %zu workers: %s", pool->threads_.size(), e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pool->threads_.empty()) {
    return nullptr;
  }
  return pool;
}

CopyPool::~CopyPool() {
  {
    MutexLock lock(mutex_);
    lock.Wait(done_, [this]() REQUIRES(mutex_) { return in_flight_ == 0; });
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void CopyPool::Copy(KernelFile* file, int from, const SectionExtent& extent, size_t block_size,
                    bool allowed) {
  {
    MutexLock lock(mutex_);
    lock.Wait(done_, [this]() REQUIRES(mutex_) {
      // With 3 workers, 6 copies may be in flight; a seventh call blocks until one finishes.
      return in_flight_ < kInFlightPerWorker * threads_.size();
    });
    items_.push_back({file, from, extent, block_size, allowed});
    ++in_flight_;
  }
  work_.notify_one();
}

void CopyPool::Wait(KernelCopy* copy) {
  MutexLock lock(mutex_);
  lock.Wait(done_, [this]() REQUIRES(mutex_) { return in_flight_ == 0; });
  copy->allowed = copy->allowed && copied_.allowed;
  copy->copied += copied_.copied;
  copy->fell_back += copied_.fell_back;
  // Reset so that the next Wait() does not add these bytes again.
  copied_ = KernelCopy();
}

void CopyPool::Run() {
  for (;;) {
    Item item{};
    {
      MutexLock lock(mutex_);
      lock.Wait(work_, [this]() REQUIRES(mutex_) { return !items_.empty() || stopping_; });
      // Empty here implies stopping_, since queued items are taken first.
      if (items_.empty()) {
        return;
      }
      item = items_.front();
      items_.pop_front();
    }
    KernelCopy copy;
    copy.allowed = item.allowed;
    item.file->Copy(item.from, item.extent, item.block_size, &copy);
    item.file->End();
    {
      MutexLock lock(mutex_);
      copied_.allowed = copied_.allowed && copy.allowed;
      copied_.copied += copy.copied;
      copied_.fell_back += copy.fell_back;
      --in_flight_;
    }
    // Copy(), Wait() and the destructor share done_ under different conditions, so each waiter
    // rechecks its own.
    done_.notify_all();
  }
}

}  // namespace vorkel::sections
