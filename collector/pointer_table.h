// A table from pointer-sized keys (stubs, binary handles, stream handles) to pointers, read
// without a lock by every launch and written by one thread at a time: the writers name the mutex
// that serialises them, and the compiler checks that they hold it. The entries live in
// open-addressed storage of atomic keys and values; when it fills, a larger copy is made and
// published whole, and the old storage is kept until the table dies, since a launch may still be
// reading it. A value is replaced by one atomic store, so that a launch finds either the old value
// or the new one, never a mix.
#ifndef VORKEL_COLLECTOR_POINTER_TABLE_H_
#define VORKEL_COLLECTOR_POINTER_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vorkel::collect {

template <typename T>
class PointerTable {
 public:
  PointerTable() : current_(new Storage(kFirstCapacity, nullptr)) {}
  ~PointerTable() {
    Storage* storage = current_.load(std::memory_order_relaxed);
    while (storage != nullptr) {
      Storage* const older = storage->older;
      delete storage;
      storage = older;
    }
  }
  PointerTable(const PointerTable&) = delete;
  PointerTable& operator=(const PointerTable&) = delete;

  // The value under `key`; null when there is none. Any thread, no lock.
  T* Find(const void* key) const {
    if (key == nullptr) {
      return null_value_.load(std::memory_order_acquire);
    }
    const Storage& storage = *current_.load(std::memory_order_acquire);
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(key);
    for (size_t at = Hash(wanted) & storage.mask;; at = (at + 1) & storage.mask) {
      const uintptr_t found = storage.slots[at].key.load(std::memory_order_acquire);
      if (found == wanted) {
        return storage.slots[at].value.load(std::memory_order_acquire);
      }
      if (found == 0) {
        return nullptr;
      }
    }
  }

  // Puts `value` under `key` (null: takes the key's value away) and returns what was there.
  // One writer at a time: the caller holds `writers`.
  T* Set([[maybe_unused]] const Mutex& writers, const void* key, T* value) REQUIRES(writers) {
    if (key == nullptr) {
      return null_value_.exchange(value, std::memory_order_acq_rel);
    }
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(key);
    Storage* storage = current_.load(std::memory_order_relaxed);
    if (Slot* const slot = storage->SlotOf(wanted); slot != nullptr) {
      return slot->value.exchange(value, std::memory_order_acq_rel);
    }
    if (value == nullptr) {
      return nullptr;
    }
    // At most half full, so that a search meets a free slot soon.
    if (2 * (storage->used + 1) > storage->mask + 1) {
      storage = Grow(storage);
    }
    storage->Insert(wanted, value);
    return nullptr;
  }

  // Calls `visit(key, value)` for every key with a value, in no particular order. The writer's
  // side: the caller holds `writers`.
  template <typename Visit>
  void ForEach([[maybe_unused]] const Mutex& writers, Visit&& visit) const REQUIRES(writers) {
    if (T* const value = null_value_.load(std::memory_order_acquire); value != nullptr) {
      visit(static_cast<const void*>(nullptr), value);
    }
    const Storage& storage = *current_.load(std::memory_order_acquire);
    for (size_t at = 0; at <= storage.mask; ++at) {
      const uintptr_t key = storage.slots[at].key.load(std::memory_order_acquire);
      T* const value = storage.slots[at].value.load(std::memory_order_acquire);
      if (key != 0 && value != nullptr) {
        visit(reinterpret_cast<const void*>(key), value);
      }
    }
  }

 private:
  static constexpr size_t kFirstCapacity = 64;

  struct Slot {
    std::atomic<uintptr_t> key{0};  // 0: free
    std::atomic<T*> value{nullptr};
  };
  struct Storage {
    Storage(size_t capacity, Storage* older_storage)
        : mask(capacity - 1), slots(new Slot[capacity]), older(older_storage) {}
    Slot* SlotOf(uintptr_t key) {
      for (size_t at = Hash(key) & mask;; at = (at + 1) & mask) {
        const uintptr_t found = slots[at].key.load(std::memory_order_relaxed);
        if (found == key) {
          return &slots[at];
        }
        if (found == 0) {
          return nullptr;
        }
      }
    }
    // A key not in the storage yet: the value is in place before a reader can find the key.
    void Insert(uintptr_t key, T* value) {
      size_t at = Hash(key) & mask;
      while (slots[at].key.load(std::memory_order_relaxed) != 0) {
        at = (at + 1) & mask;
      }
      slots[at].value.store(value, std::memory_order_relaxed);
      slots[at].key.store(key, std::memory_order_release);
      ++used;
    }
    const size_t mask;
    const std::unique_ptr<Slot[]> slots;
    Storage* const older;  // kept for the readers that may still be in it
    size_t used = 0;       // keys in it, with a value or not; the writer's
  };

  static size_t Hash(uintptr_t key) {
    // Pointers are aligned and often close together: mix the bits so that neighbours spread.
    uint64_t h = static_cast<uint64_t>(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }

  // A copy twice as large of the keys that have values, published whole.
  Storage* Grow(Storage* storage) {
    auto grown = std::make_unique<Storage>(2 * (storage->mask + 1), storage);
    for (size_t at = 0; at <= storage->mask; ++at) {
      const uintptr_t key = storage->slots[at].key.load(std::memory_order_relaxed);
      T* const value = storage->slots[at].value.load(std::memory_order_relaxed);
      if (key != 0 && value != nullptr) {
        grown->Insert(key, value);
      }
    }
    Storage* const published = grown.release();
    current_.store(published, std::memory_order_release);
    return published;
  }

  std::atomic<Storage*> current_;
  std::atomic<T*> null_value_{nullptr};  // the null key's, which the storage cannot hold
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_POINTER_TABLE_H_
