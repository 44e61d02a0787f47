// Most programs launch their kernels from one thread. While only one thread has ever launched,
// nobody else writes the counts a launch moves (its stream's launches begun, the launch
// numbers, the records' bookkeeping), so that thread moves them with plain loads and stores and
// appends to its stream's record without the record's lock: no atomic read-modify-write on the
// launch path, which would cost the launch more than everything else the collector does.
//
// It does so inside a window, a flag of its own raised around each of those steps. Whoever
// else needs the counts or the records closes the windows first and waits for the one open to
// end: a collection taking launches, for as long as it takes (Pause), and a second thread at
// its first launch, for good (the process then takes the shared path: atomic counts and the
// records' locks). A window holds the collector's own few instructions, never a runtime call,
// so that wait is as short as a lock's; the closing side pays the process-wide barrier
// (ProcessFence), the launching side only a compiler fence.
//
// Internal to the library.
#ifndef VORKEL_COLLECTOR_SOLE_LAUNCHER_H_
#define VORKEL_COLLECTOR_SOLE_LAUNCHER_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "collector/process_fence.h"

namespace vorkel::collect {

class SoleLauncher {
 public:
  explicit SoleLauncher(const ProcessFence& fence) : fence_(fence) {}
  SoleLauncher(const SoleLauncher&) = delete;
  SoleLauncher& operator=(const SoleLauncher&) = delete;

  // Opens the calling thread's window: true when it is the one launching thread and no one has
  // closed the windows; the caller then moves the counts with plain stores (Add) and ends the
  // window with Leave. False: the caller takes the shared path. The first call on each thread
  // decides which it is.
  bool Enter() {
    if (t_role_ != Role::kSole) {
      return t_role_ == Role::kUnknown && Claim();
    }
    busy_.store(true, std::memory_order_relaxed);
    fence_.Light();
    if (closed_.load(std::memory_order_acquire) == 0) {
      return true;
    }
    busy_.store(false, std::memory_order_release);
    return false;
  }
  void Leave() { busy_.store(false, std::memory_order_release); }

  // Adds to a count that, in an open window, no other thread writes: a load and a store. On
  // the shared path, one read-modify-write. Returns the count before.
  static uint64_t Add(std::atomic<uint64_t>& count, bool in_window, uint64_t by = 1) {
    if (in_window) {
      const uint64_t before = count.load(std::memory_order_relaxed);
      count.store(before + by, std::memory_order_release);
      return before;
    }
    return count.fetch_add(by, std::memory_order_acq_rel);
  }

  // Closes the windows from its making to its end, once the one open has ended: what the
  // launching thread writes in them is then the holder's to read and change.
  class Pause {
   public:
    explicit Pause(SoleLauncher& sole) : sole_(sole), closed_(sole.Close()) {}
    ~Pause() {
      if (closed_) {
        sole_.closed_.fetch_sub(1, std::memory_order_release);
      }
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    SoleLauncher& sole_;
    const bool closed_;
  };

 private:
  enum class Role : uint8_t { kUnknown, kSole, kOther };
  // The calling thread's first window: it becomes the launching thread if none is yet, and
  // opens its window; otherwise it closes the windows for good.
  bool Claim();
  // Closes the windows and waits for the one open; false when they are closed for good, which
  // nothing needs to undo.
  bool Close();
  // Waits for the launching thread to leave its window, unless it is the caller.
  void WaitForWindow() const;

  const ProcessFence& fence_;
  // Written by the launching thread alone, on a line of its own.
  alignas(64) std::atomic<bool> busy_{false};
  // Pauses in progress, plus one for good once a second thread has launched.
  alignas(64) std::atomic<uint32_t> closed_{0};
  std::atomic<bool> claimed_{false};  // a thread has taken the sole role
  std::atomic<bool> shared_{false};   // closed for good, and the last window has ended
  std::mutex sharing_;                // the threads that close the windows for good
  inline static thread_local Role t_role_ [[gnu::tls_model("initial-exec")]] = Role::kUnknown;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SOLE_LAUNCHER_H_
