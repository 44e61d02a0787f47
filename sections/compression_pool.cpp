/*
 * Spreads files over compressing threads, and decides for each file whether a thread is worth it.
 * A file's first bytes are staged; if it outgrows the staging, they go to a pool task or, without
 * a pool, through the caller's sink. A task copies bytes into shared chunks and queues them to one
 * worker, which compresses them in order and gives the chunks back. The task list and turn counter
 * have no lock, so one thread must begin, feed and end the files.
 */
#include "sections/compression_pool.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/log.h"

namespace vorkel::sections {
namespace {

// Bytes travel in chunks of the reader's block size; a few per worker keep every worker busy
// while the reader goes on, and bound what the pool holds.
constexpr size_t kChunkSize = kDefaultBlockSize;
// The chunks are shared: 3 workers make 12, and one slow worker may hold them all while the reader
// waits.
constexpr size_t kChunksPerWorker = 4;

}  // namespace

// `workers` must be at least 1, as Begin() takes a remainder by their number.
std::unique_ptr<CompressionPool> CompressionPool::Make(const CompressionSettings& settings,
                                                       unsigned workers) {
  std::unique_ptr<CompressionPool> pool(new CompressionPool());
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_unique<Worker>();
    std::unique_ptr<FrameWriter> writer = FrameWriter::Make(settings.level, 1);
    if (writer == nullptr) {
      return nullptr;
    }
    worker->writer = std::move(writer);
    pool->workers_.push_back(std::move(worker));
  }
  {
    // Nothing else sees the pool yet; taken all the same, as every other use of the list does.
    MutexLock lock(pool->chunks_mutex_);
    for (size_t i = 0; i < workers * kChunksPerWorker; ++i) {
      auto chunk = std::make_unique<Chunk>();
      chunk->data.reset(new char[kChunkSize]);
      pool->free_chunks_.push_back(chunk.get());
      pool->all_chunks_.push_back(std::move(chunk));
    }
  }
  // The workers take none of the application's signals, as the collector's own thread does.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the mask of the one that starts it, so the block must be in place before
  // the loop; it is lifted even when a start throws.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  size_t started = 0;
  try {
    for (auto& worker : pool->workers_) {
      worker->thread = std::thread(&CompressionPool::Run, pool.get(), std::ref(*worker));
      ++started;
    }
  } catch (const std::exception& e) {
    VORKEL_WARNING("Kernel log files are compressed one at a time: %s", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != pool->workers_.size()) {
    pool->workers_.resize(started);  // the rest never ran
    if (started == 0) {
      return nullptr;
    }
  }
  return pool;
}

CompressionPool::~CompressionPool() {
  Wait();
  for (auto& worker : workers_) {
    {
      MutexLock lock(worker->mutex);
      worker->stopping = true;
    }
    worker->ready.notify_one();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) {
      worker->thread.join();
    }
  }
}

CompressionPool::Task* CompressionPool::Begin(detail::UniqueFd fd) {
  // Files go to the workers in turn: a collection's sections follow one another, so each worker
  // has one file in hand while the reader fills the next.
  const size_t worker = next_worker_;
  next_worker_ = (next_worker_ + 1) % workers_.size();
  tasks_.push_back(std::unique_ptr<Task>(new Task(*this, worker, std::move(fd))));
  {
    MutexLock lock(done_mutex_);
    ++open_tasks_;
  }
  return tasks_.back().get();
}

// The bytes are copied, so the caller may reuse its buffer at once. Two and a half chunks' worth
// becomes three items, the last half full; a later call starts a new chunk.
bool CompressionPool::Task::Write(const char* data, size_t size) {
  while (size > 0) {
    Chunk* chunk = pool_.TakeChunk();
    chunk->size = std::min(size, kChunkSize);
    std::memcpy(chunk->data.get(), data, chunk->size);
    in_ += chunk->size;
    data += chunk->size;
    size -= chunk->size;
    pool_.Push(worker_, {this, chunk});
  }
  // Whether the file has failed is known only when the worker is done with it.
  return true;
}

void CompressionPool::End(Task* task) {
  Push(task->worker_, {task, nullptr});
}

// Taking done_mutex_ after the worker has released it also makes the worker's plain writes to
// error_ and out_ visible to the caller.
void CompressionPool::Wait() {
  MutexLock lock(done_mutex_);
  lock.Wait(done_, [this]() REQUIRES(done_mutex_) { return open_tasks_ == 0; });
}

CompressionPool::Chunk* CompressionPool::TakeChunk() {
  MutexLock lock(chunks_mutex_);
  lock.Wait(chunk_free_, [this]() REQUIRES(chunks_mutex_) { return !free_chunks_.empty(); });
  Chunk* chunk = free_chunks_.back();
  free_chunks_.pop_back();
  return chunk;
}

void CompressionPool::GiveChunk(Chunk* chunk) {
  {
    MutexLock lock(chunks_mutex_);
    free_chunks_.push_back(chunk);
  }
  chunk_free_.notify_one();
}

void CompressionPool::Push(size_t worker, Item item) {
  Worker& w = *workers_[worker];
  {
    MutexLock lock(w.mutex);
    w.items.push_back(item);
  }
  w.ready.notify_one();
}

void CompressionPool::Run(Worker& worker) {
  Task* current = nullptr;
  for (;;) {
    Item item{nullptr, nullptr};
    {
      MutexLock lock(worker.mutex);
      lock.Wait(worker.ready,
                [&]() REQUIRES(worker.mutex) { return !worker.items.empty() || worker.stopping; });
      if (worker.items.empty()) {
        return;
      }
      item = worker.items.front();
      worker.items.pop_front();
    }
    Task* task = item.task;
    // A change of task resets the compressor and would cut an open frame, so a file has to be
    // ended before another on the same worker gets bytes.
    if (task != current) {
      worker.writer->Reset();
      current = task;
    }
    // After an error the file's remaining items are still taken and their chunks given back;
    // otherwise the reader could wait in TakeChunk() for ever.
    if (task->error_ == 0) {
      task->error_ = worker.writer->Feed(
          task->fd_.get(), item.chunk != nullptr ? item.chunk->data.get() : nullptr,
          item.chunk != nullptr ? item.chunk->size : 0, item.chunk == nullptr, &task->out_);
    }
    if (item.chunk != nullptr) {
      GiveChunk(item.chunk);
      continue;
    }
    if (!task->fd_.Close() && task->error_ == 0) {
      task->error_ = errno;
    }
    // Once a task is forgotten, a new one may get its address; a stale pointer would then match it
    // and skip the Reset().
    current = nullptr;
    {
      // The task is not touched past this point, as Wait() may return and the task be freed.
      MutexLock lock(done_mutex_);
      --open_tasks_;
    }
    done_.notify_all();
  }
}

CompressedFile::CompressedFile(detail::UniqueFd fd, CompressingSink& here,
                               std::function<CompressionPool*()> pool)
    : fd_(std::move(fd)), here_(here), pool_(std::move(pool)) {
  here_.staging().clear();
}

bool CompressedFile::Write(const char* data, size_t size) {
  if (task_ != nullptr) {
    return task_->Write(data, size);
  }
  if (streaming_) {
    return here_.Write(data, size);
  }
  std::vector<char>& staged = here_.staging();
  // Exactly four blocks still stay staged; one byte more sends them on.
  if (staged.size() + size <= kWorkerSectionBytes) {
    staged.insert(staged.end(), data, data + size);
    return true;
  }
  Unstage();
  // This goes one level deep only, since Unstage() has set task_ or streaming_. The staged bytes
  // went first, so the order holds.
  return Write(data, size);
}

void CompressedFile::Unstage() {
  std::vector<char>& staged = here_.staging();
  worker_pool_ = pool_ ? pool_() : nullptr;
  if (worker_pool_ != nullptr) {
    task_ = worker_pool_->Begin(std::move(fd_));
    task_->Write(staged.data(), staged.size());
  } else {
    here_.Start(fd_.get());
    streaming_ = true;
    here_.Write(staged.data(), staged.size());
  }
  staged.clear();
}

void CompressedFile::End() {
  if (task_ != nullptr) {
    worker_pool_->End(task_);
    return;
  }
  // An empty section comes this way too and still gets a frame.
  if (!streaming_) {
    // Small: the whole section, compressed now in one go.
    std::vector<char>& staged = here_.staging();
    here_.Start(fd_.get());
    here_.Write(staged.data(), staged.size());
    staged.clear();
  }
  error_ = here_.Finish();
  // Copied now, as the sink is shared and its next Start() sets the counts to 0.
  in_ = here_.bytes_in();
  out_ = here_.bytes_out();
  if (!fd_.Close() && error_ == 0) {
    error_ = errno;
  }
}

}  // namespace vorkel::sections
