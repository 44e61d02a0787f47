// Copying large sections on worker threads while the collection reads on. The kernel copies
// the tail of a large section (copy_file_range) past the head written as it was read: a copy
// of a large section costs far more than finding where it ends, so with several copies under
// way at once, and the reader finding the next markers meanwhile, a split of a large log takes
// less time than copying it once with cp (bench/collection/copy.sh). On one thread, writing
// the bytes the reader holds is cheaper than a kernel copy of them after reading.
//
// Internal to the library. Made for one collection, when it first meets a large section, and
// gone with it: its threads live no longer than the collection that needs them.
#ifndef VORKEL_SECTIONS_COPY_POOL_H_
#define VORKEL_SECTIONS_COPY_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "sections/kernel_files.h"
#include "sections/section_reader.h"

namespace vorkel::sections {

class CopyPool {
 public:
  // A section longer than this has its tail, past this many bytes, copied by a worker; a
  // shorter one is written as it is read, since handing it over would cost more than that.
  static constexpr uint64_t kMinBytes = uint64_t{256} << 10;

  // Up to `workers` threads. Null when none could be started: the collection then copies on
  // its own thread.
  static std::unique_ptr<CopyPool> Make(unsigned workers);
  ~CopyPool();
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Copies bytes `extent` of the log open at `from` into `file` (one that copies()), as
  // KernelFile::Copy does with `allowed`, and ends the file, on a worker. Neither `file` nor
  // `from` may be touched or closed by the caller until Wait() has returned. Waits while
  // kInFlightPerWorker copies per worker are under way, so that the descriptors of the files
  // in hand stay few.
  void Copy(KernelFile* file, int from, const SectionExtent& extent, size_t block_size,
            bool allowed) EXCLUDES(mutex_);
  // Returns once every copy handed over is done, adding what they copied to `copy` (a file
  // system that refused clears copy->allowed).
  void Wait(KernelCopy* copy) EXCLUDES(mutex_);

 private:
  static constexpr size_t kInFlightPerWorker = 2;
  struct Item {
    KernelFile* file;
    int from;
    SectionExtent extent;
    size_t block_size;
    bool allowed;
  };

  CopyPool() = default;
  void Run() EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  size_t in_flight_ GUARDED_BY(mutex_) = 0;  // handed over and not done
  bool stopping_ GUARDED_BY(mutex_) = false;
  KernelCopy copied_ GUARDED_BY(mutex_);  // what the copies since the last Wait() did
  // Started by Make and joined by the destructor, on the owner's thread alone.
  std::vector<std::thread> threads_;
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_COPY_POOL_H_
