#include "collector/sequencer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "collector/lifecycle.h"
#include "utils/data_layout.h"

namespace vorkel::collect {
namespace {

// What the calling thread already holds, so that a step inside another (the collection of a
// synchronisation) does not take a lock twice.
thread_local bool t_holds_sync = false;
thread_local bool t_holds_gate = false;

}  // namespace

std::optional<SectionOrder> ParseSectionOrder(const char* text) {
  if (text == nullptr || *text == '\0' || std::strcmp(text, "stream") == 0) {
    return SectionOrder::kStream;
  }
  if (std::strcmp(text, "launch") == 0) {
    return SectionOrder::kLaunch;
  }
  return std::nullopt;
}

const char* SectionOrderName(SectionOrder order) {
  return order == SectionOrder::kLaunch ? "launch" : "stream";
}

Sequencer& Sequencer::Get() {
  // Static storage, never destroyed, and nothing on the heap: the process's end leaves it as
  // it is, and nothing of the collector stays reachable after its unload.
  alignas(Sequencer) static unsigned char storage[sizeof(Sequencer)];
  static Sequencer* const sequencer = new (storage) Sequencer();
  return *sequencer;
}

Sequencer::Sequencer()
    : order_(ParseSectionOrder(std::getenv(layout::kSectionOrderVariable))
                 .value_or(SectionOrder::kStream)) {
  // A child made by fork() while another thread held one of these locks must never wait for
  // it.
  WatchForks();
}

Sequencer::Hold::Hold(Hold&& other) noexcept
    : sync_(other.sync_),
      stream_(other.stream_),
      gate_shared_(other.gate_shared_),
      gate_exclusive_(other.gate_exclusive_),
      launch_gate_(other.launch_gate_) {
  other.launch_gate_ = nullptr;
  other.sync_ = nullptr;
  other.stream_ = nullptr;
  other.gate_shared_ = nullptr;
  other.gate_exclusive_ = nullptr;
}

Sequencer::Hold::~Hold() {
  if (launch_gate_ != nullptr) {
    t_holds_gate = false;
    launch_gate_->unlock();
  }
  if (gate_exclusive_ != nullptr) {
    t_holds_gate = false;
    gate_exclusive_->unlock();
  }
  if (gate_shared_ != nullptr) {
    gate_shared_->unlock_shared();
  }
  if (stream_ != nullptr) {
    stream_->unlock();
  }
  if (sync_ != nullptr) {
    t_holds_sync = false;
    sync_->unlock();
  }
}

std::mutex* Sequencer::StreamLock(rtStream_t stream) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(stream) + 1;
  // Handles are aligned pointers: mixing the bits spreads them over the table.
  const size_t home = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) % kStreamSlots;
  for (size_t probe = 0; probe < kStreamSlots; ++probe) {
    StreamSlot& slot = stream_slots_[(home + probe) % kStreamSlots];
    uintptr_t current = slot.key.load(std::memory_order_acquire);
    if (current == 0 && slot.key.compare_exchange_strong(current, key, std::memory_order_acq_rel)) {
      return &slot.lock;
    }
    if (current == key) {
      return &slot.lock;
    }
  }
  return &stream_slots_[home].lock;
}

Sequencer::Hold Sequencer::Launch(rtStream_t stream) {
  Hold hold;
  if (order_ == SectionOrder::kLaunch) {
    if (!t_holds_gate) {
      launch_gate_.lock();
      t_holds_gate = true;
      hold.launch_gate_ = &launch_gate_;
    }
    return hold;
  }
  std::mutex* const stream_lock = StreamLock(stream);
  stream_lock->lock();
  hold.stream_ = stream_lock;
  if (!t_holds_gate) {
    gate_.lock_shared();
    hold.gate_shared_ = &gate_;
  }
  return hold;
}

Sequencer::Hold Sequencer::StreamSync(rtStream_t stream) {
  Hold hold;
  if (order_ == SectionOrder::kLaunch) {
    return hold;
  }
  if (!t_holds_sync) {
    sync_.lock();
    t_holds_sync = true;
    hold.sync_ = &sync_;
  }
  std::mutex* const stream_lock = StreamLock(stream);
  stream_lock->lock();
  hold.stream_ = stream_lock;
  return hold;
}

Sequencer::Hold Sequencer::DeviceSync() {
  if (order_ == SectionOrder::kLaunch) {
    return Hold();
  }
  return Collection();
}

Sequencer::Hold Sequencer::Collection() {
  Hold hold;
  if (order_ == SectionOrder::kStream && !t_holds_sync) {
    sync_.lock();
    t_holds_sync = true;
    hold.sync_ = &sync_;
  }
  if (t_holds_gate) {
    return hold;
  }
  if (order_ == SectionOrder::kLaunch) {
    launch_gate_.lock();
    hold.launch_gate_ = &launch_gate_;
  } else {
    gate_.lock();
    hold.gate_exclusive_ = &gate_;
  }
  t_holds_gate = true;
  return hold;
}

}  // namespace vorkel::collect
