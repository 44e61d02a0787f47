// The order between launches, synchronisations and collections.
//
// The simulator writes every launch's section into log files that all streams share, and a
// collection hands the sections out by position. That is only sound when the collection knows
// which launches wrote the sections it reads, and reads while nothing writes. And the program
// must behave as it does without the collector: no entry point may wait for another thread's
// runtime call, since that call may itself wait for something the waiting thread was about to
// do (an event recorded by a launch after a synchronisation, say). So:
//
// - A call that makes the simulator write (a synchronisation in section order "stream", a
//   launch in section order "launch") counts itself as writing while it is inside the
//   runtime. A collection runs only while no call is writing: one asked for while others
//   write is queued, and the last writing call to leave the runtime carries it out (or the
//   next collection does); the call that asked returns at once. The manifest says which call
//   carried each collection out.
// - While a collection reads the logs and empties them, writing calls wait before they enter
//   the runtime. That wait is for the collector's own work, never for a runtime call, and only
//   for its first part: taking the launches it hands out and the logs' new content (into
//   staging files, sections/splitter.h). The collection then ends the window (ReadingWindow)
//   and splits, names, hands over and writes while the calls write the logs again; the next
//   collection starts only once it is done, so batches are split in their order. A collection
//   that must read a log in place (its content could not be staged) keeps the window to its
//   end.
// - Section order "stream", for a simulator that writes a stream's sections when the stream
//   is synchronised: launches write nothing and never wait. A synchronisation covers the
//   launches recorded before it entered the runtime. A launch whose runtime call overlapped
//   the synchronisation of its stream may or may not be covered, and synchronisations that
//   were inside the runtime at the same time wrote in an order nobody can know: the kernels
//   concerned are handed out, marked as unsure in the manifest and named in a WARNING.
//   To tell overlaps, every synchronisation moves an epoch when it enters and when it leaves
//   the runtime, and a launch reads the epoch before its runtime call: one load, no write.
// - Section order "launch", for a simulator that writes each section during the launch call:
//   the sections stand in the order in which the launch calls ran, so launches are
//   serialised through the runtime call and their recording, one at a time (the price of
//   this order), which makes the record's order the order of the sections. Synchronisations
//   write nothing and hold nothing.
//
// The sequencer's own mutex is held only for its bookkeeping, never across a runtime call nor
// a collection; the launch gate of section order "launch" is held across one launch's runtime
// call and recording, or across one collection's reading window. The registry's mutex comes
// after both.
#ifndef VORKEL_COLLECTOR_SEQUENCER_H_
#define VORKEL_COLLECTOR_SEQUENCER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "collector/gate_lock.h"
#include "collector/process_fence.h"
#include "collector/sole_launcher.h"
#include "contract/data_layout.h"
#include "device/runtime_types.h"

namespace vorkel::collect {

enum class SectionOrder { kStream, kLaunch };

// The text of VORKEL_SECTION_ORDER as an order; nothing when the text names none. "auto" is
// the order the collector starts in while it finds the simulator's (see Sequencer::Found).
std::optional<SectionOrder> ParseSectionOrder(const char* text);
const char* SectionOrderName(SectionOrder order);
// VORKEL_SECTION_ORDER=auto: the collector tells from the logs which order the simulator
// keeps.
inline constexpr const char* kAutoOrderName = layout::kAutoSectionOrder;
bool IsAutoOrder(const char* text);

// Why a kernel's section may not be its own: written with the manifest's kernel record.
enum class Unsure : uint8_t {
  kNo,
  kLaunchDuringSync,    // launched while its stream was being synchronised
  kOverlappingSyncs,    // its synchronisation overlapped another that also had kernels
  kAfterUnsure,         // handed out after an unsure kernel, whose section may shift it
  kConcurrentLaunches,  // another thread launched on its stream at the same time
  kOrderNotFound,       // VORKEL_SECTION_ORDER=auto had not found the simulator's order
};

// The sizes of the simulator's logs just before a synchronisation's runtime call and just
// after it: whatever the call wrote lies between the two, in every log.
struct LogWindow {
  std::map<std::string, uint64_t> before;
  std::map<std::string, uint64_t> after;

  // Where `log` stood before and after the call; 0 for a log not there then.
  uint64_t Before(const std::string& log) const { return SizeIn(before, log); }
  uint64_t After(const std::string& log) const { return SizeIn(after, log); }

 private:
  static uint64_t SizeIn(const std::map<std::string, uint64_t>& sizes, const std::string& log) {
    const auto it = sizes.find(log);
    return it != sizes.end() ? it->second : 0;
  }
};

// One collection asked for: by a synchronisation, or by a caller outside the entry points.
struct CollectionRequest {
  const char* trigger = nullptr;  // what asked: an entry point's name, "SIGUSR1", ...
  bool all_streams = false;
  rtStream_t stream = nullptr;
  // Section order "stream": the launches recorded before this sequence number were in the
  // runtime's hands before the synchronisation entered it; of the later ones, those whose
  // runtime call began before this epoch overlapped it. A request from outside a
  // synchronisation takes every launch recorded when it is carried out.
  uint64_t recorded_before = std::numeric_limits<uint64_t>::max();
  uint64_t begun_before = 0;
  // Another synchronisation was inside the runtime at the same time.
  bool overlapped = false;
  // Taken as the call left the runtime: a batch is carried out in this order.
  uint64_t left = 0;
  // Section order "stream": the logs' sizes around the runtime call, by which the sections
  // of synchronisations that overlapped can still be told apart; null when not taken.
  std::shared_ptr<const LogWindow> window;
};

// The requests one collection carries out, in the order in which their calls left the
// runtime: the order in which, as far as can be known, the simulator wrote for them.
using CollectionBatch = std::vector<CollectionRequest>;

// The turn to carry out collections, which the data of the collections is guarded by. The
// sequencer gives it to one thread at a time: the one it hands a batch to (its runner), or the
// caller of a quiet Seal until ReleaseSeal. A role rather than a lock: nothing waits for it,
// and the code given it says so (AssumeCollectionTurn), which the analysis takes on trust.
class CAPABILITY("collection turn") CollectionTurn {};
inline CollectionTurn collection_turn;
// Said where the sequencer has given the calling thread the turn.
inline void AssumeCollectionTurn() ASSERT_CAPABILITY(collection_turn) {}

class Sequencer;

// The first part of a collection, during which the calls that write the logs wait: from the
// collection's start until End, or its end. Given to the collection's runner.
class ReadingWindow {
 public:
  ReadingWindow(const ReadingWindow&) = delete;
  ReadingWindow& operator=(const ReadingWindow&) = delete;
  // The collection has taken what it reads from the logs: the writers may go on. Once only;
  // later calls do nothing.
  void End();
  bool open() const { return open_; }

 private:
  friend class Sequencer;
  ReadingWindow(Sequencer* sequencer, bool gated) : sequencer_(sequencer), gated_(gated) {}
  Sequencer* sequencer_;
  bool gated_;  // the launch gate is the window (section order "launch")
  bool open_ = true;
};

// Carries out one batch, with the turn; `carried_out_by` names the call on whose thread it
// runs; `reading` is ended as soon as the collection no longer reads the logs themselves.
// Throws nothing.
using CollectionRunner = void (*)(const CollectionBatch& batch, const char* carried_out_by,
                                  ReadingWindow* reading);

class Sequencer {
 public:
  // The one sequencer of the process. It is made by its first use and never destroyed: the
  // entry points need it before the collector exists (the first launches and synchronisations
  // of a process may run on several threads), and a thread still inside a runtime call while
  // the process ends must find its state where it was.
  static Sequencer& Get() {
    Sequencer* const made = made_.load(std::memory_order_acquire);
    return made != nullptr ? *made : Make();
  }

  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // From VORKEL_SECTION_ORDER, read when the sequencer is made; "stream" unless it says
  // "launch".
  SectionOrder order() const { return order_.load(std::memory_order_acquire); }
  // VORKEL_SECTION_ORDER=auto, and the order not found yet. Until then the collector keeps
  // section order "launch", the one that loses nothing whatever the simulator does.
  bool finding() const { return finding_.load(std::memory_order_acquire); }
  // The logs told the simulator's order, at the synchronisation `by`: from now on the
  // collector keeps it. Launches in progress end as they began.
  void Found(SectionOrder order) EXCLUDES(mutex_);
  // Finding the order. The logs growing while no synchronisation is inside the runtime can
  // only be the launches' doing; growing during a synchronisation that had launches to cover,
  // with none before and no other synchronisation beside it, the synchronisation's. The total
  // of the logs' sizes is taken at the first launch, and at either end of each
  // synchronisation; until the order is found, collections wait.
  bool NeedsBaseline() const { return needs_baseline_.load(std::memory_order_acquire); }
  void Baseline(uint64_t size) EXCLUDES(mutex_);
  struct Finding {
    bool alone = false;         // no other synchronisation was inside the runtime
    bool grew_outside = false;  // the logs grew since the last moment none was
    // Launches began and ended since that moment, and the logs did not grow.
    bool launches_wrote_nothing = false;
    // Launches in section order "launch" begun and ended when it began: a launch that was
    // inside the runtime, or one that began, during the synchronisation may have written.
    uint64_t launches_begun = 0;
    uint64_t launches_ended = 0;
  };
  Finding BeginFinding(uint64_t size_before) EXCLUDES(mutex_);
  // Whether the logs grew during the synchronisation, alone all the time, with launches to
  // cover.
  bool EndFinding(const Finding& finding, uint64_t size_before, uint64_t size_after,
                  bool had_launches) EXCLUDES(mutex_);

  // The process's one launching thread, while there is only one (see SoleLauncher).
  SoleLauncher& sole() { return sole_; }

  // Who carries out collections; set when the collector is made.
  void SetRunner(CollectionRunner runner) { runner_.store(runner, std::memory_order_release); }

  // A launch: Begin before its runtime call, returning what to keep with it; End after its
  // recording. In section order "launch" the pair holds the launch gate.
  struct LaunchTicket {
    uint64_t epoch = 0;
    void* stream_slot = nullptr;  // section order "stream": its stream's count of launches
    uint64_t index = 0;           // launches begun on the stream before this one
    // Set by RecordedOnStream: the launch stands in its stream's record.
    mutable bool recorded = false;
    bool gated = false;  // it holds the launch gate (section order "launch")
  };
  // The gate is held from here to EndLaunch when the ticket says so: a hand-over between two
  // calls, which the analysis cannot follow.
  LaunchTicket BeginLaunch(rtStream_t stream) NO_THREAD_SAFETY_ANALYSIS {
    LaunchTicket ticket;
    if (order() == SectionOrder::kLaunch) {
      launch_gate_.lock();
      ticket.gated = true;
      CountSerialised(serialised_begun_);
      return ticket;
    }
    // Two threads launching on one stream at once: the runtime takes them in one order and
    // they may be recorded in the other, so their sections' order is not known. Counted as
    // they begin (with plain stores while one thread alone launches: SoleLauncher); told
    // apart when they are recorded.
    StreamSlot& entry = StreamSlotOf(stream);
    ticket.stream_slot = &entry;
    const bool in_window = sole_.Enter();
    ticket.index = SoleLauncher::Add(entry.begun, in_window);
    if (in_window) {
      sole_.Leave();
    }
    const uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
    ticket.epoch = epoch;
    // Published before the runtime call, so that a synchronisation's collection that the
    // call may belong to waits until the launch is recorded.
    const size_t slot = ThreadSlot();
    if (slot < kLaunchSlots) {
      slots_[slot].epoch.store(epoch + 1, std::memory_order_release);
    } else {
      shared_launches_.fetch_add(1, std::memory_order_seq_cst);
    }
    return ticket;
  }
  // Section order "stream", as the launch takes its place in its stream's record, while it
  // holds the record (by its lock, or in the sole launcher's window): whether another launch on its
  // stream was in progress at any time between its start and now. It was, when one began after it,
  // or when one that began before it has neither been recorded nor ended; and the launches that
  // began while it was in progress are told so when they are recorded, after it. Counting the
  // recorded ones while the record is held costs the launch no further read-modify-write.
  static bool RecordedOnStream(const LaunchTicket& ticket) {
    if (ticket.stream_slot == nullptr) {
      return false;
    }
    auto& slot = *static_cast<StreamSlot*>(ticket.stream_slot);
    const uint64_t recorded = slot.recorded.load(std::memory_order_relaxed);
    const uint64_t begun = slot.begun.load(std::memory_order_acquire);
    const uint64_t concurrent_below = slot.concurrent_below.load(std::memory_order_relaxed);
    const bool overlapped =
        begun != ticket.index + 1 || ticket.index < concurrent_below ||
        recorded + slot.unrecorded.load(std::memory_order_acquire) != ticket.index;
    if (begun != ticket.index + 1 && begun > concurrent_below) {
      slot.concurrent_below.store(begun, std::memory_order_relaxed);
    }
    slot.recorded.store(recorded + 1, std::memory_order_release);
    ticket.recorded = true;
    return overlapped;
  }
  // Gives back the gate that BeginLaunch took, when the ticket holds it.
  void EndLaunch(const LaunchTicket& ticket, const char* api) NO_THREAD_SAFETY_ANALYSIS {
    if (ticket.gated) {
      EndSerialisedLaunch(api);
      return;
    }
    if (!ticket.recorded) {  // refused by the runtime, or not recordable
      static_cast<StreamSlot*>(ticket.stream_slot)
          ->unrecorded.fetch_add(1, std::memory_order_acq_rel);
    }
    const size_t slot = ThreadSlot();
    if (slot < kLaunchSlots) {
      // Against a collection that raises waiting_ and then reads the slots: that side makes
      // the process-wide barrier (HeavyFence), so this side needs only the compiler's.
      slots_[slot].epoch.store(0, std::memory_order_release);
      LightFence();
    } else {
      shared_launches_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (waiting_.load(std::memory_order_seq_cst)) {
      CarryOutWaiting(api);
    }
  }

  // A synchronisation: Begin before its runtime call, End after it. `stream` null: the
  // device. `recorded_before` is filled in by the caller between the two (see
  // CollectionRequest).
  struct SyncTicket {
    bool writes = false;
    CollectionRequest request;
  };
  SyncTicket BeginSync(const char* trigger, const rtStream_t* stream) EXCLUDES(mutex_);
  // Right after the runtime call returns, before anything else: the order in which
  // synchronisations left the runtime, as near as it can be seen.
  void LeftRuntime(SyncTicket* ticket) {
    ticket->request.left = left_.fetch_add(1, std::memory_order_seq_cst);
  }
  // `collects`: the runtime's result asks for a collection.
  void EndSync(SyncTicket ticket, bool collects) EXCLUDES(mutex_, launch_gate_);

  // A collection asked for outside a synchronisation's frame: carried out now when nothing
  // writes, else by the last writer. Returns whether it was carried out before returning.
  bool Request(CollectionRequest request, const char* by) EXCLUDES(mutex_, launch_gate_);

  // The end of collecting, at the unload or on SIGUSR1: waits at most `wait` for a collection
  // in progress to end (and, with `final`, for the calls writing the logs to leave the
  // runtime), then lets no later collection start. When nothing writes and nothing else
  // collects (`quiet`), the caller may carry out the requests still queued, which Seal
  // returns, and collect what it likes (it has the collection turn): the calls that would
  // write the logs wait before the runtime until ReleaseSeal (the unload), or for good
  // (SIGUSR1: the process then ends).
  struct Sealed {
    CollectionBatch queued;
    bool quiet = false;
  };
  // The gate Seal may take is handed to ReleaseSeal, and is polled for: the analysis follows
  // neither.
  Sealed Seal(std::chrono::milliseconds wait, bool final) NO_THREAD_SAFETY_ANALYSIS;
  void ReleaseSeal() NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class ReadingWindow;
  Sequencer();
  // Every launch asks for the sequencer: after the first time, one load in the caller's own
  // code, rather than a call and the check of a function's static.
  static Sequencer& Make();
  inline static std::atomic<Sequencer*> made_{nullptr};
  void EndSerialisedLaunch(const char* api) RELEASE(launch_gate_) EXCLUDES(mutex_);
  // The writers may go on (ReadingWindow::End): the gate is given back, or the writers
  // waiting before the runtime are let in.
  void EndReading(bool gated) EXCLUDES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // Runs one batch with the runner, its reading window open until the runner ends it; returns
  // whether the window was `gated` and the runner gave the gate back.
  bool RunBatch(const CollectionBatch& batch, const char* by, bool gated) EXCLUDES(mutex_);
  // Section order "stream": a collection waits for a launch in progress; the launch, now
  // recorded, carries it out when nothing else holds it back.
  void CarryOutWaiting(const char* api) EXCLUDES(mutex_, launch_gate_);
  // A launch in progress that began before `epoch` (section order "stream").
  bool LaunchInFlightBefore(uint64_t epoch) const;
  // A store to a launch slot followed by a read of waiting_, against waiting_ raised and
  // then the slots read: the two fences of that pair (ProcessFence).
  void LightFence() const { fence_.Light(); }
  void HeavyFence() const { fence_.Heavy(); }
  // Moves a count of serialised launches, which the gate's holder alone moves: a store, and
  // no line bounces. While the order is being found, synchronisations read the counts beside
  // the logs' sizes, and the count is made visible before the runtime call writes anything.
  void CountSerialised(std::atomic<uint64_t>& count) {
    if (finding()) {
      count.fetch_add(1, std::memory_order_seq_cst);
    } else {
      count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }
  // The calling thread's launch slot, claimed on its first launch.
  size_t ThreadSlot() { return t_slot_ != kNoSlot ? t_slot_ : ClaimSlot(); }
  size_t ClaimSlot();
  static void ReleaseSlot(void* slot);
  // Carries out what is queued, in section order "stream", while no synchronisation is
  // inside the runtime and nothing else collects. Called with the mutex held; gives it back
  // around each collection and returns with it held.
  void Drain(const char* by) REQUIRES(mutex_);
  // Section order "launch", with the launch gate held: carries out what is queued, and gives
  // the gate back (as soon as the collection ends its reading window, or at its end). The
  // analysis cannot follow the window's giving it back.
  void RunQueuedHoldingGate(const char* by) RELEASE(launch_gate_)
      EXCLUDES(mutex_) NO_THREAD_SAFETY_ANALYSIS;
  // Section order "launch": takes the gate whenever it is free while something is queued,
  // and carries the queue out; leaves it to the gate's holder otherwise.
  bool TryRunQueued(const char* by) EXCLUDES(mutex_, launch_gate_);

  ProcessFence fence_;
  SoleLauncher sole_{fence_};
  std::atomic<SectionOrder> order_;
  std::atomic<bool> finding_{false};
  std::atomic<CollectionRunner> runner_{nullptr};
  // Moved by every synchronisation as it enters and as it leaves the runtime.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> left_{0};

  // Section order "stream": one slot per launching thread, each on a cache line of its own
  // so that launches on different threads never write the same line. It holds the epoch its
  // launch in progress read, plus one; 0 while the thread is not launching. A thread's slot
  // is freed when the thread ends; past kLaunchSlots threads at once, the others share one
  // count of launches in progress, which a collection takes as older than any.
  struct alignas(64) LaunchSlot {
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> owned{false};
  };
  static constexpr size_t kLaunchSlots = 256;
  static constexpr size_t kNoSlot = ~size_t{0};
  // Inline and constant-initialised, so that no unit reads it through a wrapper function.
  inline static thread_local size_t t_slot_ [[gnu::tls_model("initial-exec")]] = kNoSlot;
  // One entry per stream handle ever launched on, in a table of fixed size that needs no
  // memory of its own: a program has few streams, and a handle the runtime reuses finds its
  // entry again. Past kStreamSlots streams, streams share entries, which only ever says
  // "unsure" more often.
  struct alignas(64) StreamSlot {
    std::atomic<uintptr_t> key{0};  // the handle's value plus one; 0 marks a free entry
    std::atomic<uint64_t> begun{0};
    // Launches recorded, counted while the stream's record is held; launches that ended without
    // being recorded, counted as they end.
    std::atomic<uint64_t> recorded{0};
    std::atomic<uint64_t> unrecorded{0};
    // While the record is held: the launches begun before this count may have begun while a
    // launch recorded earlier was in progress.
    std::atomic<uint64_t> concurrent_below{0};
  };
  static constexpr size_t kStreamSlots = 1024;
  // A thread launches on one stream many times in a row: the entry of its last stream is
  // found again without the table (entries are never freed nor moved).
  StreamSlot& StreamSlotOf(rtStream_t stream) {
    if (t_last_stream_.slot == nullptr || t_last_stream_.stream != stream) {
      t_last_stream_ = {stream, &FindStreamSlot(stream)};
    }
    return *t_last_stream_.slot;
  }
  StreamSlot& FindStreamSlot(rtStream_t stream);
  struct LastStream {
    rtStream_t stream;
    StreamSlot* slot;
  };
  inline static thread_local LastStream t_last_stream_
      [[gnu::tls_model("initial-exec")]] = {nullptr, nullptr};
  StreamSlot stream_slots_[kStreamSlots];
  LaunchSlot slots_[kLaunchSlots];
  std::atomic<size_t> slots_seen_{0};  // slots ever claimed: the part a collection scans
  std::atomic<uint64_t> shared_launches_{0};
  // A collection waits for a launch in progress to be recorded.
  std::atomic<bool> waiting_{false};

  // Section order "launch": held across one launch's runtime call and recording, or across
  // one collection's reading window. The end of the process tries it for a while only (Seal).
  // On a cache line of its own, as are the flag every launch reads and the counts the gate's
  // holder writes: a thread that comes to the gate then finds its word where it left it.
  alignas(64) GateLock launch_gate_ ACQUIRED_BEFORE(mutex_);
  // Something is queued (section order "launch"): read by every launch as it leaves.
  alignas(64) std::atomic<bool> queued_flag_{false};
  bool Queued() {
    bool expected = true;
    // Sets it to what it is: a read of the latest value, ordered as a read-modify-write.
    return queued_flag_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
  }

  Mutex mutex_;
  std::condition_variable changed_;
  // Synchronisations inside the runtime (section order "stream").
  unsigned writers_ GUARDED_BY(mutex_) = 0;
  bool collecting_ GUARDED_BY(mutex_) = false;  // a collection is being carried out
  // Its reading window is open: the calls that would write the logs wait before the runtime.
  bool reading_ GUARDED_BY(mutex_) = false;
  bool sealed_ GUARDED_BY(mutex_) = false;      // no collection any more
  bool holds_gate_ GUARDED_BY(mutex_) = false;  // Seal took the launch gate for its caller
  // The process is ending: no synchronisation enters the runtime.
  bool holding_out_ GUARDED_BY(mutex_) = false;
  // Finding the order (the counters are atomics, read without the mutex).
  std::atomic<bool> needs_baseline_{false};
  alignas(64) std::atomic<uint64_t> serialised_begun_{0};
  std::atomic<uint64_t> serialised_ended_{0};
  bool quiet_known_ GUARDED_BY(mutex_) = false;
  uint64_t quiet_size_ GUARDED_BY(mutex_) = 0;
  // Serialised launches begun and ended at that moment.
  uint64_t quiet_begun_ GUARDED_BY(mutex_) = 0;
  uint64_t quiet_ended_ GUARDED_BY(mutex_) = 0;
  unsigned finding_syncs_ GUARDED_BY(mutex_) = 0;
  bool finding_overlap_ GUARDED_BY(mutex_) = false;
  // Synchronisations inside the runtime one after another without a moment when none was
  // there form a group; a group of two or more overlapped (each of them overlapped another).
  // Counted rather than listed, so that nothing of this stays allocated.
  bool group_overlapped_ GUARDED_BY(mutex_) = false;
  CollectionBatch queued_ GUARDED_BY(mutex_);
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_SEQUENCER_H_
