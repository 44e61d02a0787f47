// A list of small records that never moves or doubles: a stream's launches not yet collected.
// The records stand in chunks of kChunkBytes, each mapped from the system on its own, linked in
// order. Appending never copies what stands already, so the memory a long record takes is its
// records' and at most one chunk more, never twice its records at the moment a vector would
// grow. The chunks a record has emptied are kept as its spare room, up to what it was told to
// keep, so that a program that collects every few thousand launches appends without asking the
// system for anything; the others go back to the system at once (unmapped, not left free in the
// heap), so that a collection copying a long record out holds its memory once.
//
// Not thread-safe: the owner locks around it. The chunks taken out of a list (Chain) are
// released by whoever holds them, outside the owner's lock.
#ifndef VORKEL_COLLECTOR_CHUNK_LIST_H_
#define VORKEL_COLLECTOR_CHUNK_LIST_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorkel::collect {

template <typename T>
class ChunkList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "records are copied bytewise and never destroyed one by one");

 public:
  static constexpr size_t kChunkBytes = size_t{64} << 10;

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
    // The records follow the header, to the chunk's end.
    T* items() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kItemsAt); }
  };
  static constexpr size_t kItemsAt = (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);

 public:
  static constexpr size_t kPerChunk = (kChunkBytes - kItemsAt) / sizeof(T);
  static_assert(kPerChunk > 0, "a record larger than a chunk");

  // Chunks in order, owned: released to the system when it goes.
  class Chain {
   public:
    Chain() = default;
    Chain(Chain&& other) noexcept { *this = std::move(other); }
    Chain& operator=(Chain&& other) noexcept {
      if (this != &other) {
        Release();
        head_ = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
        chunks_ = std::exchange(other.chunks_, 0);
      }
      return *this;
    }
    ~Chain() { Release(); }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    bool empty() const { return head_ == nullptr; }
    size_t chunks() const { return chunks_; }

    // Appends the records of every chunk to `into`, in order, each chunk released as soon as
    // it is copied, but the first `keep` chunks, which are returned (emptied) for their owner
    // to use again.
    Chain DrainInto(std::vector<T>* into, size_t keep) {
      Chain kept;
      while (head_ != nullptr) {
        Chunk* const chunk = PopFront();
        into->insert(into->end(), chunk->items(), chunk->items() + chunk->size);
        if (kept.chunks_ < keep) {
          chunk->size = 0;
          kept.PushBack(chunk);
        } else {
          Unmap(chunk);
        }
      }
      return kept;
    }

   private:
    friend class ChunkList;
    void PushBack(Chunk* chunk) {
      chunk->next = nullptr;
      (tail_ != nullptr ? tail_->next : head_) = chunk;
      tail_ = chunk;
      ++chunks_;
    }
    Chunk* PopFront() {
      Chunk* const chunk = head_;
      head_ = chunk->next;
      if (head_ == nullptr) {
        tail_ = nullptr;
      }
      --chunks_;
      return chunk;
    }
    void Release() {
      while (head_ != nullptr) {
        Unmap(PopFront());
      }
    }
    Chunk* head_ = nullptr;
    Chunk* tail_ = nullptr;
    size_t chunks_ = 0;
  };

  // `spare_chunks`: how many emptied chunks the list keeps as its room.
  explicit ChunkList(size_t spare_chunks) : spare_chunks_(spare_chunks) {}
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Makes sure that the next Push needs nothing from the system; throws std::bad_alloc when
  // the system gives no chunk. The only step of an append that can fail.
  void MakeRoom() {
    if (used_.tail_ != nullptr && used_.tail_->size < kPerChunk) {
      return;
    }
    used_.PushBack(spare_.empty() ? Map() : spare_.PopFront());
  }
  // After MakeRoom: the next record's place, for the caller to write every member of in
  // place (a record built elsewhere and copied in is read back before its stores have
  // landed).
  T& Emplace() noexcept {
    Chunk* const chunk = used_.tail_;
    ++size_;
    return chunk->items()[chunk->size++];
  }
  // After MakeRoom.
  T& Push(const T& item) noexcept { return Emplace() = item; }

  // Calls `f(T&)` for every record, in order.
  template <typename F>
  void ForEach(F&& f) {
    for (Chunk* chunk = used_.head_; chunk != nullptr; chunk = chunk->next) {
      for (size_t i = 0; i < chunk->size; ++i) {
        f(chunk->items()[i]);
      }
    }
  }
  template <typename F>
  bool AllOf(F&& f) {
    for (Chunk* chunk = used_.head_; chunk != nullptr; chunk = chunk->next) {
      for (size_t i = 0; i < chunk->size; ++i) {
        if (!f(chunk->items()[i])) {
          return false;
        }
      }
    }
    return true;
  }

  // Keeps the records for which `keep(T&)` holds, in order, and passes each of the others to
  // `taken(T&)`, in order. Returns the chunks it emptied beyond the room kept, to be released
  // outside the owner's lock.
  template <typename Keep, typename Taken>
  Chain Partition(Keep&& keep, Taken&& taken) {
    Chunk* to = used_.head_;
    size_t at = 0;
    size_t kept = 0;
    for (Chunk* chunk = used_.head_; chunk != nullptr; chunk = chunk->next) {
      for (size_t i = 0; i < chunk->size; ++i) {
        T& item = chunk->items()[i];
        if (!keep(item)) {
          taken(item);
          continue;
        }
        if (at == kPerChunk) {
          to = to->next;
          at = 0;
        }
        to->items()[at++] = item;
        ++kept;
      }
    }
    return Truncate(kept);
  }

  // Puts `item` before the first record that `before(item, record)` says it precedes, at the
  // end when there is none. After MakeRoom.
  template <typename Before>
  void Insert(const T& item, Before&& before) noexcept {
    T carry = item;
    bool found = false;
    for (Chunk* chunk = used_.head_; chunk != nullptr; chunk = chunk->next) {
      for (size_t i = 0; i < chunk->size; ++i) {
        T& record = chunk->items()[i];
        found = found || before(carry, record);
        if (found) {
          std::swap(carry, record);
        }
      }
    }
    Push(carry);
  }

  // Every record, the list left empty with its room: O(1), for the caller to copy out of the
  // owner's lock (Chain::DrainInto) and give the room back (Restore).
  Chain TakeAll() {
    size_ = 0;
    return std::move(used_);
  }
  // Takes `chunks` back as room, up to what the list keeps; returns what it does not keep.
  Chain Restore(Chain chunks) {
    while (!chunks.empty() && spare_.chunks_ < spare_chunks_) {
      Chunk* const chunk = chunks.PopFront();
      chunk->size = 0;
      spare_.PushBack(chunk);
    }
    return chunks;
  }

 private:
  // Keeps the first `n` records; the chunks emptied become room, up to what the list keeps.
  Chain Truncate(size_t n) {
    Chain emptied;
    size_ = n;
    Chunk* last = nullptr;
    for (Chunk* chunk = used_.head_; chunk != nullptr; chunk = chunk->next) {
      const size_t here = n < kPerChunk ? n : kPerChunk;
      chunk->size = here;
      n -= here;
      if (here > 0) {
        last = chunk;
      }
    }
    // Everything after `last` (everything, when no record is kept) is emptied.
    Chunk* rest = last != nullptr ? last->next : used_.head_;
    if (last != nullptr) {
      last->next = nullptr;
      used_.tail_ = last;
    } else {
      used_.head_ = used_.tail_ = nullptr;
    }
    for (Chunk* chunk = rest; chunk != nullptr;) {
      Chunk* const next = chunk->next;
      --used_.chunks_;
      emptied.PushBack(chunk);
      chunk = next;
    }
    return Restore(std::move(emptied));
  }

  static Chunk* Map() {
    void* const memory =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      throw std::bad_alloc();
    }
    Chunk* const chunk = static_cast<Chunk*>(memory);
    chunk->next = nullptr;
    chunk->size = 0;
    return chunk;
  }
  static void Unmap(Chunk* chunk) { munmap(chunk, kChunkBytes); }

  const size_t spare_chunks_;
  size_t size_ = 0;
  Chain used_;
  Chain spare_;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_CHUNK_LIST_H_
