// The order between launches, synchronisations and collections.
//
// The simulator writes every launch's section into log files that all streams share, and a
// collection hands the sections out by position. That is only sound when the collection knows
// exactly which launches wrote the sections it reads, so the entry points and the collections
// keep to these rules:
//
// - No launch runs while a collection splits and empties the logs: a section appended after
//   the split has read a log and before the log is emptied would be lost. Launches hold the
//   gate shared (or exclusively, see below) across the runtime call and their recording;
//   collections hold it exclusively.
// - Section order "stream" (the default), for a simulator that writes a stream's sections
//   when the stream is synchronised: a synchronisation and its collection must not meet a
//   launch on the same stream (the runtime may or may not count that launch as covered) nor
//   another synchronisation (both would write into the same logs, and each collection would
//   take the other's sections). So a synchronisation holds the sync lock, and a stream
//   synchronisation the stream's own lock, across the runtime call and its collection; a
//   device synchronisation holds the gate exclusively. Launches on other streams go on while
//   a stream is synchronised, so a synchronisation that waits for work another thread has yet
//   to launch on another stream still completes.
// - Section order "launch", for a simulator that writes each section during the launch call:
//   the sections stand in the order in which the launch calls ran, so launches are serialised
//   through the runtime call and their recording (one launch at a time, each holding the gate
//   alone), which makes the record's order the order of the sections.
//   Synchronisations hold nothing across the runtime call: they write nothing.
//
// Locks are always taken in the order sync lock, stream lock, gate; the registry's own mutex
// comes after all of them. A thread that already holds what a step needs (a device
// synchronisation that collects) does not take it again.
#ifndef VORKEL_COLLECTOR_SEQUENCER_H_
#define VORKEL_COLLECTOR_SEQUENCER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "runtime/runtime_types.h"

namespace vorkel::collect {

enum class SectionOrder { kStream, kLaunch };

// The text of VORKEL_SECTION_ORDER as an order; nothing when the text names none.
std::optional<SectionOrder> ParseSectionOrder(const char* text);
const char* SectionOrderName(SectionOrder order);

class Sequencer {
 public:
  // The one sequencer of the process. It is made by its first use and never destroyed: the
  // entry points need it before the collector exists (the first launches and synchronisations
  // of a process may run on several threads), and a thread still inside a runtime call while
  // the process ends must find its locks where they were.
  static Sequencer& Get();

  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // From VORKEL_SECTION_ORDER, read when the sequencer is made; "stream" unless it says
  // "launch".
  SectionOrder order() const { return order_; }

  // What one step holds until it goes; movable, released in reverse order.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class Sequencer;
    std::mutex* sync_ = nullptr;
    std::mutex* stream_ = nullptr;
    std::shared_mutex* gate_shared_ = nullptr;
    std::shared_mutex* gate_exclusive_ = nullptr;
    std::mutex* launch_gate_ = nullptr;
  };

  // Held across a launch's runtime call and its recording.
  Hold Launch(rtStream_t stream);
  // Held across a stream synchronisation's runtime call and its collection.
  Hold StreamSync(rtStream_t stream);
  // Held across a device synchronisation's runtime call and its collection.
  Hold DeviceSync();
  // Held by a collection across its work (the SIGUSR1 collection included).
  Hold Collection();

 private:
  Sequencer();
  std::mutex* StreamLock(rtStream_t stream);

  const SectionOrder order_;
  std::mutex sync_;
  // The gate in stream order: launches share it, collections hold it alone.
  std::shared_mutex gate_;
  // The gate in launch order, where launches and collections all hold it alone: a plain mutex
  // is several times cheaper on the launch path than the shared one.
  std::mutex launch_gate_;
  // One lock per stream handle ever synchronised or launched on, in a table of fixed size that
  // needs no memory of its own: a program has few streams, and a handle the runtime reuses
  // finds its lock again. Past kStreamSlots streams, streams share locks, which only ever adds
  // order.
  struct StreamSlot {
    std::atomic<uintptr_t> key{0};  // the handle's value plus one; 0 marks a free slot
    std::mutex lock;
  };
  static constexpr size_t kStreamSlots = 1024;
  StreamSlot stream_slots_[kStreamSlots];
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SEQUENCER_H_
