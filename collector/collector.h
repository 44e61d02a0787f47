// The kernel registry: kernel names by stub and by binary handle, the launch counter, and the
// per-stream record of launches not yet collected.
#ifndef VORKEL_COLLECTOR_COLLECTOR_H_
#define VORKEL_COLLECTOR_COLLECTOR_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "collector/chunk_list.h"
#include "collector/pointer_table.h"
#include "collector/selection.h"
#include "collector/sequencer.h"
#include "collector/spin_lock.h"
#include "contract/data_layout.h"
#include "device/runtime_types.h"

class Collector {
 public:
  // What an entry point knows of one launch call. The manifest tells it apart; the registry
  // only keeps it with the launch.
  struct LaunchCall {
    const char* api = nullptr;  // the entry point's name; null when called from elsewhere
    rtStream_t stream = nullptr;
    const void* stub = nullptr;    // a launch by stub
    const void* handle = nullptr;  // a launch by binary handle
    uint64_t tiling_key = 0;
    uint64_t start_ticks = 0;     // the launch clock at the start of the runtime call, 0 when
                                  // not taken
    uint64_t duration_ticks = 0;  // how long the runtime call took, in the same ticks
    // The sequencer's epoch before the runtime call: tells whether the call overlapped a
    // synchronisation of its stream.
    uint64_t start_epoch = 0;
    // The launch's turn with the sequencer, while it is being recorded; null otherwise.
    const vorkel::collect::Sequencer::LaunchTicket* ticket = nullptr;
    uint32_t block_dim = 0;
    bool has_block_dim = false;
    bool by_handle = false;  // by binary handle and tiling key; otherwise by stub
    // Another thread launched on the same stream between this launch's start and its
    // recording.
    bool concurrent_on_stream = false;
  };

  // A recorded launch. A launch the registry could not name (its stub or handle unknown, or
  // no kernel for its tiling key) still stands in its stream's record, in its place, because
  // the simulator ran it and its section stands in every log; it takes no launch number.
  // What the call said that a collection or the manifest reads, and nothing else (not the
  // launch's turn with the sequencer, nor the `ptr` the registration functions log): a
  // record of 80 bytes, so that the launches pending take little memory however many there
  // are. The entry point's name and what asked for the collection are kept as indices into
  // the few names ever met (NameIndex).
  struct Launch {
    const std::string* kernel_name;  // null for an unnamed launch; valid for the collector's life
    rtStream_t stream;
    const void* target;       // the stub; by binary handle, the handle
    uint64_t tiling_key;      // by binary handle only
    uint64_t start_ticks;     // see LaunchCall
    uint64_t duration_ticks;  // see LaunchCall
    uint64_t start_epoch;     // see LaunchCall
    uint64_t sequence;        // the order in which launches were recorded, named or not
    uint64_t number;          // the launch counter when it was recorded; for an unnamed launch, its
                              // place among the unnamed ones
    uint32_t block_dim;
    uint8_t api_index : 5;  // LaunchCall::api, as an index (NameIndex)
    bool has_block_dim : 1;
    bool by_handle : 1;
    // Another thread launched on the same stream between this launch's start and its
    // recording.
    bool concurrent_on_stream : 1;
    // Set when a collection takes the launch: what asked for that collection (an index, as
    // api_index; 0: none yet).
    uint8_t collected_by_index;
    // The selection's setting that left it out, if any; a launch left out is read through and
    // dropped.
    vorkel::collect::LeftOutBy left_out_by;
    // Why the section handed to it may not be its own.
    vorkel::collect::Unsure unsure;

    bool named() const { return kernel_name != nullptr; }
    bool selected() const { return left_out_by == vorkel::collect::LeftOutBy::kNothing; }
    const void* stub() const { return by_handle ? nullptr : target; }
    const void* handle() const { return by_handle ? target : nullptr; }
    const char* api() const { return NameAt(api_index); }
    const char* collected_by() const { return NameAt(collected_by_index); }
    void set_collected_by(const char* trigger) { collected_by_index = NameIndex(trigger); }
    // The unique name, "<kernel>_<N>", formed when it is needed (a collection, a log line)
    // rather than on the launch path, so that recording a launch allocates nothing. For an
    // unnamed launch, the name of the directory that keeps its section.
    std::string UniqueName() const { return UniqueName(kernel_name, number); }
    static std::string UniqueName(const std::string* kernel_name, uint64_t number) {
      return kernel_name != nullptr
                 ? vorkel::layout::UniqueName(*kernel_name, static_cast<uint32_t>(number))
                 : vorkel::layout::UnnamedDirectoryName(number);
    }
  };

  // The index of `name`, a string that lives as long as the process (a literal), among the
  // few names launches keep (kNames at most: the launch entry points and what asks for
  // collections); 0 for null, and for a name past those. Lock-free: any thread.
  static constexpr size_t kNames = 31;
  // Inline: every launch asks for its entry point's name, found among the first few.
  static uint8_t NameIndex(const char* name) {
    if (name == nullptr) {
      return 0;
    }
    for (size_t i = 0; i < kNames; ++i) {
      const char* const held = launch_names_[i].load(std::memory_order_acquire);
      if (held == name) {
        return static_cast<uint8_t>(i + 1);
      }
      if (held == nullptr) {
        return ClaimName(name, i);
      }
    }
    return 0;  // beyond the few names the collector passes: kept as none
  }
  static const char* NameAt(uint8_t index);

  // The names launches keep by index, filled in the order they are first met, never emptied;
  // zero-initialised before any code runs, so usable from any constructor.
  inline static std::atomic<const char*> launch_names_[kNames] = {};
  // Takes the first free entry from `from` on for `name`, or finds it there.
  static uint8_t ClaimName(const char* name, size_t from);

  // What the registry holds, copied out for a reader that must not touch it (the tests).
  struct View {
    uint32_t launch_counter = 0;
    std::map<const void*, std::string> stub_names;
    std::map<const void*, std::vector<std::string>> handle_names;
    // The unique names recorded on each stream, in launch order.
    std::map<rtStream_t, std::vector<std::string>> launches;
  };

  // `first_launch_number` is where the launch counter starts: 0 for the collector; other
  // values let a test meet the counter's wrap-around without four billion launches.
  explicit Collector(uint32_t first_launch_number = 0)
      : first_launch_number_(first_launch_number) {}

  // Which launches are kept; set once, before any name is registered. None: every launch.
  void SetSelection(const vorkel::collect::Selection* selection) { selection_ = selection; }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void AddKernelStubName(const void* stub_func, const char* name) EXCLUDES(mutex_);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin) EXCLUDES(mutex_);
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* ptr) EXCLUDES(mutex_);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key, void* ptr)
      EXCLUDES(mutex_);

  // The two launch recordings with all that the entry point knows of the call. A null stub or
  // handle (which a runtime may accept) names no kernel: the launch is recorded unnamed.
  void RecordLaunchByStub(const LaunchCall& call, void* ptr) EXCLUDES(mutex_);
  void RecordLaunchByTilingKey(const LaunchCall& call, void* ptr) EXCLUDES(mutex_);

  // Records `names` (already cut at "_mix_ai") as the kernels of the binary under `handle`, in
  // order, replacing what an earlier binary left under it. The second half of
  // AddKernelHandleNames, once the binary has been read.
  void RecordHandleNames(const void* handle, const std::vector<std::string>& names)
      EXCLUDES(mutex_);

  // The streams that have launches not yet collected, in ascending handle order.
  std::vector<rtStream_t> PendingStreams() EXCLUDES(mutex_);
  // Takes the launches not yet collected on `streams` out of the registry: the streams in the
  // order given, each stream's launches in launch order.
  std::vector<Launch> TakeLaunches(const std::vector<rtStream_t>& streams) EXCLUDES(mutex_);

 private:
  struct StreamRecord;

 public:
  // Takes every launch not yet collected, of every stream, in the order of recording.
  std::vector<Launch> TakeAllLaunches() EXCLUDES(mutex_) { return Gather(DetachAllLaunches()); }
  // The same in two steps, for a collection in section order "launch", whose reading window
  // holds every launch back: Detach unlinks each stream's launches from its record, which
  // takes a moment per stream, and Gather copies them out and puts them in the order of
  // recording once the launches go on. The room Gather copies into is made before anything
  // is detached, so a failure to allocate leaves every record whole.
  class Detached {
   public:
    Detached() = default;
    size_t size() const { return count_; }

   private:
    friend class Collector;
    struct Part {
      StreamRecord* record;
      vorkel::collect::ChunkList<Launch>::Chain chunks;
      size_t count;
    };
    std::vector<Part> parts_;
    std::vector<Launch> launches_;  // empty, with room for every launch detached
    size_t count_ = 0;
  };
  Detached DetachAllLaunches() EXCLUDES(mutex_);
  std::vector<Launch> Gather(Detached detached) EXCLUDES(mutex_);
  // Takes the launches a synchronisation covered (section order "stream"): those of its
  // stream (every stream, in ascending handle order, for the device) recorded before it
  // entered the runtime, and those whose runtime call overlapped it, marked unsure. The
  // launches that began after it stay for a later collection.
  std::vector<Launch> TakeCovered(const vorkel::collect::CollectionRequest& request)
      EXCLUDES(mutex_);
  // Puts launches a collection took back into their streams' records, in their places: their
  // sections are not in the logs yet.
  void Return(std::vector<Launch> launches) EXCLUDES(mutex_);
  // How many launches have been recorded so far, named or not: the sequence number of the
  // next one.
  uint64_t RecordedLaunches() const {
    return SequenceOf(counters_.launches.load(std::memory_order_acquire));
  }

  View Snapshot() EXCLUDES(mutex_);

 private:
  // A kernel name the registry has learned, with what the selection's name filters make of
  // it: asked once, when the name is first learned.
  using KernelName = std::pair<const std::string, vorkel::collect::LeftOutBy>;
  using HandleNames = std::vector<const KernelName*>;

  // One stream's launches not yet collected. Made at the stream's first launch and kept for
  // the collector's life, so that the record's room survives collections: a launch in the
  // steady state appends without allocating. Its own lock is taken by the launch that appends
  // and by the collection that takes, never across anything else; so launches on different
  // streams never wait for each other.
  using LaunchRecord = vorkel::collect::ChunkList<Launch>;
  // The room a stream's record keeps across collections, in launches: a program that
  // synchronises every few thousand launches records without allocating; a record grown
  // longer by many pending launches gives its memory up with them.
  static constexpr size_t kRoomKept = 4096;
  static constexpr size_t kRoomChunks =
      (kRoomKept + LaunchRecord::kPerChunk - 1) / LaunchRecord::kPerChunk;
  struct StreamRecord {
    explicit StreamRecord(rtStream_t s) : stream(s) {}
    const rtStream_t stream;
    // Taken by the collections, which close the sole launcher's windows first, and by launches
    // on the shared path; the process's one launching thread appends in its window instead.
    vorkel::collect::SpinLock lock;
    LaunchRecord launches GUARDED_BY(lock){kRoomChunks};
  };
  // Holds a stream's record for a launch's append: in the sole launcher's window, or by the
  // record's lock. Either excludes everyone else who touches the record, which the analysis
  // takes on trust for the window.
  class SCOPED_CAPABILITY AppendHold {
   public:
    AppendHold(vorkel::collect::SoleLauncher& sole, vorkel::collect::SpinLock& lock)
        ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS : sole_(sole),
                                                  lock_(lock),
                                                  in_window_(sole.Enter()) {
      if (!in_window_) {
        lock_.lock();
      }
    }
    ~AppendHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
      if (in_window_) {
        sole_.Leave();
      } else {
        lock_.unlock();
      }
    }
    AppendHold(const AppendHold&) = delete;
    AppendHold& operator=(const AppendHold&) = delete;
    // The counts are moved with plain stores (SoleLauncher::Add).
    bool in_window() const { return in_window_; }

   private:
    vorkel::collect::SoleLauncher& sole_;
    vorkel::collect::SpinLock& lock_;
    const bool in_window_;
  };
  // The registry's mutex, with the sole launcher's windows closed: what every walk over the
  // records holds, so that a record's lock excludes its stream's launches.
  class SCOPED_CAPABILITY RecordsHold {
   public:
    explicit RecordsHold(vorkel::Mutex& mutex) ACQUIRE(mutex)
        : lock_(mutex), pause_(vorkel::collect::Sequencer::Get().sole()) {}
    ~RecordsHold() RELEASE() {}
    RecordsHold(const RecordsHold&) = delete;
    RecordsHold& operator=(const RecordsHold&) = delete;

   private:
    vorkel::MutexLock lock_;
    vorkel::collect::SoleLauncher::Pause pause_;
  };
  // Makes room in `taken`, beside the `held` launches already counted in it, for every launch
  // of `record` and some more, outside its lock: a take under the lock then moves launches
  // only into room already made.
  static void MakeRoomToTake(StreamRecord& record, std::vector<Launch>* taken, size_t held);
  // Empties `record` under its lock once `taken` has room for its launches beside `held`:
  // returns its chunks and their `count` of launches, to be copied out after the lock.
  static LaunchRecord::Chain DetachWhole(StreamRecord& record, std::vector<Launch>* taken,
                                         size_t held, size_t* count);
  // Takes every launch of `record` into `taken`, in order: the record is emptied under its
  // lock at once, and copied out after it (CopyOut).
  void TakeWhole(StreamRecord& record, std::vector<Launch>* taken) REQUIRES(mutex_);
  // Copies the `count` launches of `chunks`, taken whole out of `record`, into `taken`,
  // releasing each chunk as it is copied but for the room the record keeps, which it gets
  // back.
  void CopyOut(StreamRecord& record, LaunchRecord::Chain chunks, size_t count,
               std::vector<Launch>* taken) REQUIRES(mutex_);

  // What the selection's name filters make of each of `names`, asking the selection only
  // about names the registry has not learned yet (the others' answers are taken when they are
  // interned).
  std::vector<vorkel::collect::LeftOutBy> Verdicts(const std::vector<std::string_view>& names)
      EXCLUDES(mutex_);
  // The same for one name, as a stub registers it.
  vorkel::collect::LeftOutBy Verdict(std::string_view name) EXCLUDES(mutex_);
  // Returns the one copy of `name` in kernel_names_, keeping `verdict` with it when it is new.
  const KernelName* InternName(std::string_view name, vorkel::collect::LeftOutBy verdict)
      REQUIRES(mutex_);
  // Puts `names` under `handle` (null: none), keeping the list it replaces for the launches
  // that may still read it.
  void SetHandleNames(const void* handle, std::unique_ptr<HandleNames> names) REQUIRES(mutex_);
  // The record of `stream`, made at its first launch.
  StreamRecord& RecordOf(rtStream_t stream) EXCLUDES(mutex_);
  // The record the calling thread last launched on, of which collector: a thread launches on
  // one stream many times in a row, and finds its record again without the table. Records
  // live as long as their collector, and no two collectors of the process share an `id_`.
  struct LastRecord {
    uint64_t collector;
    rtStream_t stream;
    StreamRecord* record;
  };
  inline static thread_local LastRecord t_last_record_
      [[gnu::tls_model("initial-exec")]] = {0, nullptr, nullptr};
  static uint64_t NextId();
  const uint64_t id_ = NextId();
  StreamRecord& RecordOfLocked(rtStream_t stream) REQUIRES(mutex_);
  // Appends a launch of `kernel_name` (null: unnamed) to its stream's record; returns the
  // launch's unique name's parts for the log lines: its number.
  uint64_t Record(const LaunchCall& call, const KernelName* kernel_name) EXCLUDES(mutex_);
  // Calls `take(stream, launches)` for the record of every stream with launches not yet
  // collected, in ascending handle order, with the record's lock held while it runs.
  template <typename Take>
  void ForEachPending(Take&& take) REQUIRES(mutex_);

  // Serialises the registrations and the collections' walks over the records; never taken by
  // a launch, except the first one on each stream. Not recursive: no operation that holds it
  // calls another that takes it. Comes before any stream record's lock.
  vorkel::Mutex mutex_;
  // Kernel names by stub, and by binary handle in the order of the binary's symbols, read by
  // the launches without a lock and written with mutex_ held (which their Set asks for). The
  // names themselves live in kernel_names_; the lists in handle_lists_.
  vorkel::collect::PointerTable<const KernelName> stub_names_;
  vorkel::collect::PointerTable<const HandleNames> handle_names_;
  // Every list ever put under a handle: a launch may be reading one that a later registration
  // replaced.
  std::vector<std::unique_ptr<HandleNames>> handle_lists_ GUARDED_BY(mutex_);
  // The stream records, found by handle without a lock, and in ascending handle order for
  // the collections, which own them.
  vorkel::collect::PointerTable<StreamRecord> stream_records_;
  std::map<rtStream_t, std::unique_ptr<StreamRecord>> records_by_stream_ GUARDED_BY(mutex_);
  // Every kernel name the registry has learned, each held once and never removed while the
  // collector lives, so that a launch recorded before its stub or handle was registered again
  // keeps the name it was launched under.
  std::map<std::string, vorkel::collect::LeftOutBy, std::less<>> kernel_names_ GUARDED_BY(mutex_);
  const vorkel::collect::Selection* selection_ = nullptr;
  // Moved by the launches, each under its stream's lock and only once the launch is certain to
  // stand in the record. Together on one cache line of their own, which every launch writes.
  struct alignas(64) Counters {
    // The named and the unnamed launches recorded so far, in one word so that a launch moves
    // both its own counter and the order of recording (their sum) with one read-modify-write:
    // the named ones in the low kNamedBits, the unnamed ones above them.
    std::atomic<uint64_t> launches{0};
    // Unnamed launches past what the word's upper part holds (each one also moves the named
    // part, so the named launches' numbers skip one; after 16 million unnamed launches).
    std::atomic<uint64_t> unnamed_overflow{0};
    // Launches so far whose kernel names passed the selection's name filters.
    std::atomic<uint64_t> passing_launches{0};
  };
  static constexpr unsigned kNamedBits = 40;
  static constexpr uint64_t kNamedMask = (uint64_t{1} << kNamedBits) - 1;
  static constexpr uint64_t kUnnamedMax = ~uint64_t{0} >> kNamedBits;
  // Where the launch counter starts (see the constructor).
  uint32_t first_launch_number_ = 0;
  // The order of recording, named or not, from the counters' word: read without a lock by a
  // synchronisation entering the runtime.
  static uint64_t SequenceOf(uint64_t word) { return (word & kNamedMask) + (word >> kNamedBits); }
  // Takes the next number of a launch, named or not, and its place in the order of recording.
  struct Numbers {
    uint64_t number;
    uint64_t sequence;
  };
  Numbers NextNumbers(bool named, bool in_window);
  Numbers NextUnnamedNumbers();
  Counters counters_;
};

#endif  // VORKEL_COLLECTOR_COLLECTOR_H_
