#include "collector/sequencer.h"

namespace vorkel::collect {
namespace {

// What the calling thread already holds, so that a step inside another (the collection of a
// synchronisation) does not take a lock twice.
thread_local bool t_holds_sync = false;
thread_local bool t_holds_gate = false;

}  // namespace

Sequencer::Hold::Hold(Hold&& other) noexcept
    : sync_(other.sync_),
      stream_(other.stream_),
      gate_shared_(other.gate_shared_),
      gate_exclusive_(other.gate_exclusive_) {
  other.sync_ = nullptr;
  other.stream_ = nullptr;
  other.gate_shared_ = nullptr;
  other.gate_exclusive_ = nullptr;
}

Sequencer::Hold::~Hold() {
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
  std::lock_guard<std::mutex> lock(stream_locks_mutex_);
  std::unique_ptr<std::mutex>& entry = stream_locks_[stream];
  if (entry == nullptr) {
    entry = std::make_unique<std::mutex>();
  }
  return entry.get();
}

Sequencer::Hold Sequencer::Launch(rtStream_t stream) {
  Hold hold;
  if (order_ == SectionOrder::kLaunch) {
    if (!t_holds_gate) {
      gate_.lock();
      t_holds_gate = true;
      hold.gate_exclusive_ = &gate_;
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
  if (!t_holds_gate) {
    gate_.lock();
    t_holds_gate = true;
    hold.gate_exclusive_ = &gate_;
  }
  return hold;
}

}  // namespace vorkel::collect
