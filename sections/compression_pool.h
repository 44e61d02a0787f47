// Compressing many kernel log files at once. A frame's own worker threads only help within one
// large frame, and a collection writes many files of a few megabytes: so the collection hands
// each file to one of several workers, each with its own compressor, and reads on while they
// compress. The bytes travel in a fixed number of chunks, so memory stays bounded however much
// the collection reads ahead.
//
// Internal to the library. Made for one collection, when it first writes a compressed file, and
// gone with it: its threads live no longer than the collection that needs them.
#ifndef VORKEL_SECTIONS_COMPRESSION_POOL_H_
#define VORKEL_SECTIONS_COMPRESSION_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "sections/compression.h"
#include "sections/section_reader.h"

namespace vorkel::sections {

class CompressionPool {
 public:
  // One kernel log file: its bytes go to a worker, which writes one zstd frame into the file
  // and closes it. Its results are final once the pool's Wait() has returned.
  class Task final : public SectionSink {
   public:
    bool Write(const char* data, size_t size) override;
    int error() const { return error_; }
    uint64_t bytes_in() const { return in_; }
    uint64_t bytes_out() const { return out_; }

   private:
    friend class CompressionPool;
    Task(CompressionPool& pool, size_t worker, detail::UniqueFd fd)
        : pool_(pool), worker_(worker), fd_(std::move(fd)) {}

    CompressionPool& pool_;
    const size_t worker_;
    detail::UniqueFd fd_;
    int error_ = 0;  // written by the worker
    uint64_t in_ = 0;
    uint64_t out_ = 0;
  };

  // `workers` threads, each compressing at `settings.level`. Null when no worker could be
  // started or libzstd is missing; the collection then compresses on its own thread.
  static std::unique_ptr<CompressionPool> Make(const CompressionSettings& settings,
                                               unsigned workers);
  ~CompressionPool();
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  // Begins a file; the pool owns `fd` from now on and closes it.
  Task* Begin(detail::UniqueFd fd);
  // No more bytes for the task: its frame is ended.
  void End(Task* task);
  // Returns once every task begun has been written and closed.
  void Wait() EXCLUDES(done_mutex_);
  // Frees the tasks begun so far, once Wait() has returned and their results have been read:
  // a collection of many files holds only those of one round.
  void ForgetTasks() { tasks_.clear(); }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  struct Item {
    Task* task;
    Chunk* chunk;  // null: the end of the task
  };
  struct Worker {
    Mutex mutex;
    std::condition_variable ready;
    std::deque<Item> items GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::unique_ptr<FrameWriter> writer;
    std::thread thread;
  };

  CompressionPool() = default;
  void Run(Worker& worker);
  Chunk* TakeChunk() EXCLUDES(chunks_mutex_);
  void GiveChunk(Chunk* chunk) EXCLUDES(chunks_mutex_);
  void Push(size_t worker, Item item);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Task>> tasks_;
  size_t next_worker_ = 0;

  Mutex chunks_mutex_;
  std::condition_variable chunk_free_;
  std::vector<std::unique_ptr<Chunk>> all_chunks_;  // made by Make, freed with the pool
  std::vector<Chunk*> free_chunks_ GUARDED_BY(chunks_mutex_);

  Mutex done_mutex_;
  std::condition_variable done_;
  size_t open_tasks_ GUARDED_BY(done_mutex_) = 0;
};

// A section smaller than this is compressed on the collecting thread once it has ended: for it,
// a worker would cost more than it saves (a thread woken, its chunks copied, a wait for it at
// the end of the log), and the pool's threads and buffers would be made for nothing. One that
// grows past it goes to a worker, and the reader goes on while it is compressed.
constexpr size_t kWorkerSectionBytes = size_t{4} * kDefaultBlockSize;

// One compressed kernel log file: one zstd frame holding the section. Its first
// kWorkerSectionBytes are staged in the collecting thread's compressor; a section that ends
// within them is compressed there at End(), a larger one is handed to a worker of the pool
// that `pool` gives (made on first need), or, without one, compressed on as it comes.
class CompressedFile final : public SectionSink {
 public:
  CompressedFile(detail::UniqueFd fd, CompressingSink& here,
                 std::function<CompressionPool*()> pool);
  bool Write(const char* data, size_t size) override;
  // No more bytes: the frame is ended and the file closed now, or by the worker.
  void End();
  // What became of the file: final after End(), or, with a worker, once the pool has waited.
  int error() const { return task_ != nullptr ? task_->error() : error_; }
  uint64_t bytes_in() const { return task_ != nullptr ? task_->bytes_in() : in_; }
  uint64_t bytes_out() const { return task_ != nullptr ? task_->bytes_out() : out_; }

 private:
  // The staged bytes go on to a worker, or to the compressor here.
  void Unstage();

  detail::UniqueFd fd_;
  CompressingSink& here_;
  std::function<CompressionPool*()> pool_;
  CompressionPool* worker_pool_ = nullptr;
  CompressionPool::Task* task_ = nullptr;
  bool streaming_ = false;  // compressed here as the bytes come, past the staging
  int error_ = 0;
  uint64_t in_ = 0;
  uint64_t out_ = 0;
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_COMPRESSION_POOL_H_
