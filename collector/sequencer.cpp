#include "collector/sequencer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "collector/lifecycle.h"
#include "contract/data_layout.h"
#include "contract/manifest_format.h"

namespace vorkel::collect {

std::optional<SectionOrder> ParseSectionOrder(const char* text) {
  if (text == nullptr || *text == '\0' || std::strcmp(text, "stream") == 0) {
    return SectionOrder::kStream;
  }
  if (std::strcmp(text, "launch") == 0 || IsAutoOrder(text)) {
    return SectionOrder::kLaunch;
  }
  return std::nullopt;
}

bool IsAutoOrder(const char* text) {
  return text != nullptr && std::strcmp(text, kAutoOrderName) == 0;
}

const char* SectionOrderName(SectionOrder order) {
  return manifest::Text(order == SectionOrder::kLaunch ? manifest::SectionOrder::kLaunch
                                                       : manifest::SectionOrder::kStream);
}

namespace {

// Frees a thread's launch slot when the thread ends.
pthread_key_t slot_key;
std::once_flag slot_key_once;

}  // namespace

size_t Sequencer::ClaimSlot() {
  std::call_once(slot_key_once, [] { pthread_key_create(&slot_key, &Sequencer::ReleaseSlot); });
  size_t claimed = kLaunchSlots;
  for (size_t i = 0; i < kLaunchSlots; ++i) {
    bool expected = false;
    if (!slots_[i].owned.load(std::memory_order_relaxed) &&
        slots_[i].owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      claimed = i;
      break;
    }
  }
  if (claimed < kLaunchSlots) {
    size_t seen = slots_seen_.load(std::memory_order_relaxed);
    while (seen < claimed + 1 &&
           !slots_seen_.compare_exchange_weak(seen, claimed + 1, std::memory_order_acq_rel)) {
    }
    // The key's value is the slot plus one, so that slot 0 is not taken for none.
    pthread_setspecific(slot_key, reinterpret_cast<void*>(claimed + 1));
  }
  t_slot_ = claimed;
  return claimed;
}

void Sequencer::ReleaseSlot(void* slot) {
  const size_t index = reinterpret_cast<size_t>(slot) - 1;
  if (index < kLaunchSlots) {
    Get().slots_[index].epoch.store(0, std::memory_order_seq_cst);
    Get().slots_[index].owned.store(false, std::memory_order_release);
  }
}

bool Sequencer::LaunchInFlightBefore(uint64_t epoch) const {
  if (shared_launches_.load(std::memory_order_seq_cst) != 0) {
    return true;
  }
  const size_t seen = slots_seen_.load(std::memory_order_acquire);
  for (size_t i = 0; i < seen && i < kLaunchSlots; ++i) {
    const uint64_t held = slots_[i].epoch.load(std::memory_order_seq_cst);
    if (held != 0 && held - 1 < epoch) {
      return true;
    }
  }
  return false;
}

void Sequencer::CarryOutWaiting(const char* api) {
  if (order() == SectionOrder::kLaunch) {
    TryRunQueued(api);
    return;
  }
  MutexLock lock(mutex_);
  Drain(api);
}

Sequencer::StreamSlot& Sequencer::FindStreamSlot(rtStream_t stream) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(stream) + 1;
  // Handles are aligned pointers: mixing the bits spreads them over the table.
  const size_t home = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) % kStreamSlots;
  for (size_t probe = 0; probe < kStreamSlots; ++probe) {
    StreamSlot& slot = stream_slots_[(home + probe) % kStreamSlots];
    uintptr_t current = slot.key.load(std::memory_order_acquire);
    if (current == key) {
      return slot;
    }
    if (current == 0 && slot.key.compare_exchange_strong(current, key, std::memory_order_acq_rel)) {
      return slot;
    }
    if (current == key) {
      return slot;
    }
  }
  return stream_slots_[home];
}

Sequencer& Sequencer::Make() {
  // Static storage, never destroyed, and nothing on the heap: the process's end leaves it as
  // it is, and nothing of the collector stays reachable after its unload.
  alignas(Sequencer) static unsigned char storage[sizeof(Sequencer)];
  static Sequencer* const sequencer = new (storage) Sequencer();
  made_.store(sequencer, std::memory_order_release);
  return *sequencer;
}

Sequencer::Sequencer()
    : order_(ParseSectionOrder(std::getenv(layout::kSectionOrderVariable))
                 .value_or(SectionOrder::kStream)),
      finding_(IsAutoOrder(std::getenv(layout::kSectionOrderVariable))) {
  needs_baseline_.store(finding_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // A child made by fork() while another thread held one of these locks must never wait for
  // it: it passes every call through.
  WatchForks();
}

void Sequencer::Found(SectionOrder order) {
  MutexLock lock(mutex_);
  order_.store(order, std::memory_order_release);
  finding_.store(false, std::memory_order_release);
  changed_.notify_all();
}

void Sequencer::Baseline(uint64_t size) {
  MutexLock lock(mutex_);
  if (!quiet_known_ && finding_syncs_ == 0) {
    quiet_size_ = size;
    quiet_begun_ = serialised_begun_.load(std::memory_order_acquire);
    quiet_ended_ = serialised_ended_.load(std::memory_order_acquire);
    quiet_known_ = true;
  }
  needs_baseline_.store(false, std::memory_order_release);
}

Sequencer::Finding Sequencer::BeginFinding(uint64_t size_before) {
  MutexLock lock(mutex_);
  Finding finding;
  finding.alone = finding_syncs_ == 0;
  if (finding.alone) {
    finding_overlap_ = false;
    finding.grew_outside = quiet_known_ && size_before > quiet_size_;
    // Launches that began after that moment and have ended: one that was inside the runtime
    // then may have written before the sizes were taken, and does not count.
    const uint64_t ended = serialised_ended_.load(std::memory_order_acquire);
    const uint64_t in_flight_then = quiet_begun_ - quiet_ended_;
    finding.launches_wrote_nothing =
        quiet_known_ && size_before == quiet_size_ && ended > quiet_ended_ + in_flight_then;
  } else {
    finding_overlap_ = true;
  }
  ++finding_syncs_;
  finding.launches_ended = serialised_ended_.load(std::memory_order_acquire);
  finding.launches_begun = serialised_begun_.load(std::memory_order_acquire);
  return finding;
}

bool Sequencer::EndFinding(const Finding& finding, uint64_t size_before, uint64_t size_after,
                           bool had_launches) {
  MutexLock lock(mutex_);
  --finding_syncs_;
  const bool alone = finding.alone && !finding_overlap_;
  if (finding_syncs_ == 0) {
    quiet_size_ = size_after;
    quiet_begun_ = serialised_begun_.load(std::memory_order_acquire);
    quiet_ended_ = serialised_ended_.load(std::memory_order_acquire);
    quiet_known_ = true;
  }
  const bool no_launch =
      finding.launches_begun == finding.launches_ended &&
      serialised_begun_.load(std::memory_order_acquire) == finding.launches_begun;
  return alone && no_launch && had_launches && size_after > size_before;
}

Sequencer::SyncTicket Sequencer::BeginSync(const char* trigger, const rtStream_t* stream) {
  SyncTicket ticket;
  ticket.request.trigger = trigger;
  ticket.request.all_streams = stream == nullptr;
  ticket.request.stream = stream != nullptr ? *stream : nullptr;
  // While VORKEL_SECTION_ORDER=auto finds the order, a synchronisation may be one that
  // writes: it is counted as one, as in section order "stream".
  if (order() == SectionOrder::kLaunch && !finding()) {
    return ticket;
  }
  MutexLock lock(mutex_);
  // The collector's own work only: a collection reading and emptying the logs.
  lock.Wait(changed_, [&]() REQUIRES(mutex_) { return !reading_ && !holding_out_; });
  if (sealed_) {
    return ticket;
  }
  ticket.writes = true;
  group_overlapped_ = writers_ > 0;
  ++writers_;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  return ticket;
}

void Sequencer::EndSync(SyncTicket ticket, bool collects) {
  if (!ticket.writes) {
    if (collects) {
      Request(ticket.request, ticket.request.trigger);
    }
    return;
  }
  MutexLock lock(mutex_);
  --writers_;
  // Still the group this synchronisation entered: writers never dropped to none meanwhile.
  ticket.request.overlapped = group_overlapped_;
  // A launch that read an epoch below this one began its runtime call before this one left.
  ticket.request.begun_before = epoch_.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (collects && !sealed_) {
    queued_.push_back(ticket.request);
  }
  if (order() == SectionOrder::kLaunch && !finding()) {
    // Found to be launch order meanwhile: collections are the gate's.
    if (!queued_.empty()) {
      queued_flag_.store(true, std::memory_order_seq_cst);
    }
    changed_.notify_all();
    lock.Unlock();
    TryRunQueued(ticket.request.trigger);
    return;
  }
  Drain(ticket.request.trigger);
  if (writers_ == 0) {
    changed_.notify_all();
  }
}

bool Sequencer::Request(CollectionRequest request, const char* by) {
  request.left = left_.fetch_add(1, std::memory_order_seq_cst);
  if (order() == SectionOrder::kLaunch) {
    {
      MutexLock lock(mutex_);
      if (sealed_) {
        return false;
      }
      queued_.push_back(request);
      queued_flag_.store(true, std::memory_order_seq_cst);
    }
    return TryRunQueued(by);
  }
  MutexLock lock(mutex_);
  if (sealed_) {
    return false;
  }
  queued_.push_back(request);
  const bool now = writers_ == 0 && !collecting_;
  Drain(by);
  return now;
}

void Sequencer::Drain(const char* by) {
  while (!queued_.empty() && writers_ == 0 && !collecting_ && !sealed_ && !finding()) {
    // A launch that began before a queued synchronisation left the runtime may be one it
    // covered: the collection waits until that launch is recorded, and the launch carries it
    // out then. Raised before the slots are read, so that a launch ending meanwhile sees it.
    uint64_t bound = 0;
    for (const CollectionRequest& request : queued_) {
      bound = std::max(bound, request.begun_before);
    }
    waiting_.store(true, std::memory_order_seq_cst);
    HeavyFence();
    if (LaunchInFlightBefore(bound) || serialised_begun_.load(std::memory_order_seq_cst) !=
                                           serialised_ended_.load(std::memory_order_seq_cst)) {
      return;
    }
    waiting_.store(false, std::memory_order_seq_cst);
    CollectionBatch batch;
    batch.swap(queued_);
    std::stable_sort(
        batch.begin(), batch.end(),
        [](const CollectionRequest& a, const CollectionRequest& b) { return a.left < b.left; });
    collecting_ = true;
    reading_ = true;
    mutex_.unlock();
    RunBatch(batch, by, false);
    mutex_.lock();
    collecting_ = false;
    reading_ = false;
    changed_.notify_all();
  }
}

void ReadingWindow::End() {
  if (open_) {
    open_ = false;
    sequencer_->EndReading(gated_);
  }
}

void Sequencer::EndReading(bool gated) {
  {
    MutexLock lock(mutex_);
    reading_ = false;
    changed_.notify_all();
  }
  if (gated) {
    launch_gate_.unlock();
  }
}

bool Sequencer::RunBatch(const CollectionBatch& batch, const char* by, bool gated) {
  ReadingWindow reading(this, gated);
  if (const CollectionRunner runner = runner_.load(std::memory_order_acquire)) {
    runner(batch, by, &reading);
  }
  return !reading.open();
}

void Sequencer::RunQueuedHoldingGate(const char* by) {
  CollectionBatch batch;
  {
    MutexLock lock(mutex_);
    bool run = false;
    // Until the order is found, what is queued waits for it.
    if (!finding()) {
      queued_flag_.store(false, std::memory_order_seq_cst);
      if (order() == SectionOrder::kStream) {
        Drain(by);
      } else if (!sealed_ && !queued_.empty() && !collecting_) {
        // (A collection still at work after its reading window carries the queue out as it
        // ends.)
        batch.swap(queued_);
        collecting_ = true;
        reading_ = true;
        run = true;
      }
    }
    if (!run) {
      lock.Unlock();
      launch_gate_.unlock();
      return;
    }
  }
  const bool released = RunBatch(batch, by, true);
  {
    MutexLock lock(mutex_);
    collecting_ = false;
    reading_ = false;
    // Asked for while this one was at work: raised again, for the caller to carry out (it
    // looks at the flag after the gate is given back).
    if (!queued_.empty() && !sealed_) {
      queued_flag_.store(true, std::memory_order_seq_cst);
    }
    changed_.notify_all();
  }
  if (!released) {
    launch_gate_.unlock();
  }
}

bool Sequencer::TryRunQueued(const char* by) {
  bool ran = false;
  // The flag was raised before the gate is tried, and the gate's holder looks at the flag
  // after it lets the gate go: whichever comes second carries the queue out. The barrier
  // orders this side's raising before its try, and the holder's release before its look.
  // Until the order is found what is queued waits: the synchronisation that finds it, or the
  // launch after it, carries it out.
  HeavyFence();
  while (Queued() && !finding()) {
    if (!launch_gate_.try_lock()) {
      return ran;
    }
    RunQueuedHoldingGate(by);
    ran = true;
  }
  return ran;
}

void Sequencer::EndSerialisedLaunch(const char* api) {
  // Read against waiting_ by Drain, whose side makes the process-wide barrier.
  CountSerialised(serialised_ended_);
  if (queued_flag_.load(std::memory_order_seq_cst) && !finding()) {
    RunQueuedHoldingGate(api);
  } else {
    launch_gate_.unlock();
  }
  // Against a request that raises the flag and then tries the gate (TryRunQueued, which makes
  // the process-wide barrier in between): whichever comes second carries the queue out.
  LightFence();
  if (queued_flag_.load(std::memory_order_seq_cst)) {
    TryRunQueued(api);
  }
  // A collection in section order "stream" (found while this launch was gated) waits for it.
  if (waiting_.load(std::memory_order_seq_cst)) {
    CarryOutWaiting(api);
  }
}

Sequencer::Sealed Sequencer::Seal(std::chrono::milliseconds wait, bool final) {
  Sealed sealed;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool gate = false;
  if (order() == SectionOrder::kLaunch) {
    // A launch holds the gate across its runtime call: at the end of the process it is not
    // waited for long, and what is queued then stays uncollected.
    // Polled rather than waited for with a time-out: the plain lock is all the sanitizers
    // and every platform know.
    while (!(gate = launch_gate_.try_lock()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  MutexLock lock(mutex_);
  // At the end of the process no synchronisation enters the runtime any more: those inside it
  // may still be writing, and are waited for.
  holding_out_ = holding_out_ || final;
  // Launches still to be recorded that a queued synchronisation may have covered: polled,
  // since a launch that ends signals nothing. A launch that is not recorded yet was not
  // recorded before the end either, and is not waited for otherwise.
  const auto launches_recorded = [&]() REQUIRES(mutex_) {
    uint64_t bound = 0;
    for (const CollectionRequest& request : queued_) {
      bound = std::max(bound, request.begun_before);
    }
    return order() == SectionOrder::kLaunch || !LaunchInFlightBefore(bound);
  };
  const auto settled = [&]() REQUIRES(mutex_) {
    return !collecting_ && (!final || writers_ == 0) && launches_recorded();
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    lock.WaitFor(changed_, std::chrono::milliseconds(10));
  }
  sealed_ = true;
  sealed.quiet = !collecting_ && writers_ == 0 && launches_recorded() &&
                 (order() == SectionOrder::kStream || gate);
  if (sealed.quiet) {
    sealed.queued.swap(queued_);
    // The caller collects alone from here on: writers wait before the runtime until
    // ReleaseSeal, and for good when the process is about to end.
    collecting_ = true;
    reading_ = true;
    holds_gate_ = gate;
  } else if (gate) {
    launch_gate_.unlock();
  }
  CollectionBatch().swap(queued_);
  queued_flag_.store(false, std::memory_order_seq_cst);
  return sealed;
}

void Sequencer::ReleaseSeal() {
  MutexLock lock(mutex_);
  if (!sealed_ || !collecting_) {
    return;
  }
  collecting_ = false;
  reading_ = false;
  if (holds_gate_) {
    holds_gate_ = false;
    launch_gate_.unlock();
  }
  changed_.notify_all();
}

}  // namespace vorkel::collect
