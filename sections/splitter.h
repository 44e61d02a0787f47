// The splitter: at each collection, hands the sections of every simulator log file to the
// launches they belong to, by position, and remembers across collections what it could not
// place yet.
//
// The promise it keeps: a kernel log file holds its own launch's section or nothing, and no
// section is destroyed without a WARNING that names its kernel and its log. What a collection
// cannot place (a kernel directory or file that cannot be made, a write that fails, a log that
// cannot be read) is never given to another launch, now or later:
//
// - Each log remembers how far its content has been handed out. A log is emptied only once all
//   of it has been handed out; until then the next collection reads on from where the last one
//   stopped, so a log that could not be emptied is never handed out twice.
// - A section that could not be placed stays in its log, and the collections after it try to
//   place it again, until the obstacle is gone or kPlacementAttempts collections have tried.
//   Likewise launches whose log could not be read wait for that log. After the last attempt
//   the section is given up with a WARNING; its bytes go when the log is next emptied. So the
//   work of the retries is at most kPlacementAttempts times the traces themselves, and what a
//   log keeps cannot pile up for the rest of the run.
// - The kernels before and after an unplaceable section are collected as usual.
// - With staging on (EnableStaging), a collection first takes each log's new content out of it
//   into the splitter's staging file (Stage), while nothing writes the logs, and empties the
//   log; the split reads the staging file afterwards, while the logs are written again. Each
//   log's content there is one run, which then stands for the log in all of the above: what it
//   keeps is kept there, and the file goes once nothing in it is still to be handed out. A log
//   whose content cannot be staged (a copy that fails, a log that cannot be emptied, sections
//   it keeps itself) is read in place, as without staging. At the end of the process, what the
//   staging file still holds goes back into the logs (Unstage).
// - Launches handed over while the log directory did not exist wait for it too. When it is
//   back, a log that holds fewer sections than the launches it owes (the simulator had nowhere
//   to write them) gives none to those launches, so that the sections written since go to
//   their own launches; a directory only moved away and back holds them all.
//
// Internal to the library. One object lives with the collector (SimCollector); it is not
// thread-safe: the collector runs one collection at a time.
#ifndef VORKEL_SECTIONS_SPLITTER_H_
#define VORKEL_SECTIONS_SPLITTER_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "sections/compression.h"
#include "sections/compression_pool.h"
#include "sections/copy_pool.h"
#include "sections/kernel_files.h"
#include "sections/section_reader.h"

namespace vorkel::sections {

// How many collections try to place a section (or wait for a log that cannot be read) before
// it is given up.
constexpr unsigned kPlacementAttempts = 16;

// A collection hands out sections to at most this many of its launches at a time, every log
// in turn, and settles and reports them before it goes on to the next ones: so what it holds
// is bounded by this, not by the number of launches pending.
constexpr size_t kRoundLaunches = 1024;

// Staging copies the logs' bytes once more, to spare the writers the collection's work for
// each kernel (its directory, its files, its record: some tens of microseconds). Where the
// sections are large, that copy costs more than it spares, and the writers would wait about
// as long for the staging copy alone as for the whole split: such a collection is read in
// place, with the writers held, in half the time. Logs of up to kStagedAlways bytes in all are
// always staged; larger ones when they hold less than kStagedBytesPerKernel per kernel.
constexpr uint64_t kStagedAlways = uint64_t{8} << 20;
constexpr uint64_t kStagedBytesPerKernel = uint64_t{128} << 10;

// Past this many WARNING lines about sections that stay in their logs, a collection says how
// many more there were in one line: a full disk would otherwise write one per kernel and log.
constexpr unsigned kDetailedKeepWarnings = 10;

// One launch handed to the collection.
struct Handover {
  uint64_t id = 0;        // unique among the process's launches
  std::string directory;  // its kernel directory, directly in the data directory
  bool keep = true;       // false: its sections are read through and dropped (the selection)
};

// What became of one launch's section of one log.
struct FileOutcome {
  enum class State {
    kWritten,   // its kernel log file holds its section
    kEmpty,     // the log held no section for it: an empty kernel log file
    kDropped,   // it could not be placed, and was given up
    kFiltered,  // the selection left the launch out: its section was read through, dropped
  };
  std::string log;
  State state = State::kWritten;
  uint64_t bytes = 0;
  bool marker = false;  // the section ended with a marker line
  std::string file;     // the kernel log file's name: the log's, with ".zst" when compressed
  uint64_t stored = 0;  // its size on disk
  int error = 0;        // kDropped: the error number of the last attempt, when there was one
  // The section's hash (utils::ContentHash), taken as it was copied; none when nothing was
  // written.
  std::optional<uint64_t> hash{};
};

// A launch that no log owes anything any more: every file it will ever get.
struct SettledLaunch {
  uint64_t id = 0;
  std::string directory;  // where its files are
  std::vector<FileOutcome> files;
  // The directory its launch asked for, when one this process did not make stood there and
  // `directory` is a displaced one (layout::DisplacedDirectoryName); empty otherwise.
  std::string instead_of;
};

// What one collection did with one log.
struct LogAccount {
  std::string log;
  size_t sections = 0;   // new sections read
  size_t kernels = 0;    // launches they were handed to
  size_t left_over = 0;  // sections beyond the last launch, emptied away
  bool emptied = false;
};

struct CollectionReport {
  // The launches settled, in the order they settled; with a SettledSink, only those not yet
  // handed to it.
  std::vector<SettledLaunch> settled;
  size_t settled_count = 0;  // all of them
  std::vector<LogAccount> logs;
  uint64_t bytes = 0;  // written into kernel log files
};

// Takes the launches a collection has settled so far, a round at a time, in order; what it
// leaves in the vector is dropped.
using SettledSink = std::function<void(std::vector<SettledLaunch>& settled)>;

// Makes the handover of the `i`th of a collection's launches. Asked once for each, in order,
// when the round that hands it out begins or a WARNING first names it (all of them at once
// when the log directory cannot be read: they wait for it), so that a collection holds the
// handovers of only a round of launches, however many it hands over.
using HandoverMaker = std::function<Handover(size_t i)>;

class Splitter {
 public:
  // `shared_default`: the data directory is the default under the shared /tmp (see
  // utils::OpenDataDirectory).
  Splitter(std::string data_path, std::string camodel_log_path, bool shared_default = false,
           size_t block_size = kDefaultBlockSize);
  ~Splitter();

  // Kernel log files are written compressed from now on.
  void Compress(const CompressionSettings& settings) { compression_ = settings; }

  // One collection: the launches still owed something come first, then `launches`, in order.
  // Throws std::filesystem::filesystem_error when the camodel log directory cannot be read; the
  // launches are then kept for the next collection. With `sink`, the launches settled are
  // handed to it after each round (see kRoundLaunches) rather than gathered in the report.
  CollectionReport Collect(const std::vector<Handover>& launches,
                           const SettledSink& sink = nullptr);
  // The same with `count` launches, each made by `make` when it is needed.
  CollectionReport Collect(size_t count, const HandoverMaker& make,
                           const SettledSink& sink = nullptr);

  // Collections stage the logs' content first (see the top of this file).
  void EnableStaging() { staging_ = true; }
  // With staging on, the first part of a collection, while nothing writes the logs: moves
  // each log's new content into its staging file and empties the log. Returns whether the
  // collection that follows reads nothing from the logs themselves, so that the logs may be
  // written again before it runs; false when a log must be read in place (or the directory
  // cannot be listed), and the writers must wait until Collect is done. Collect stages first
  // by itself when this was not called since the last collection. `kernels`: how many
  // launches the collection hands out; a collection of large sections is read in place
  // (see kStagedBytesPerKernel).
  bool Stage(size_t kernels);
  // At the end of the process, once nothing writes the logs: puts what the staging files still
  // hold (sections kept, and those not handed out yet) back into the logs, ahead of what the
  // logs hold now, so that nothing of it goes with the process unsaid. What cannot be put back
  // is said in a WARNING, kept section by kept section.
  void Unstage();

  // The sizes of the simulator logs in the log directory now, by name; empty when it cannot
  // be read.
  std::map<std::string, uint64_t> LogSizes() const;

  // Where the sections beyond what has been handed out stand, log by log, when no launch
  // handed over earlier is still owed one; nothing otherwise. Reads the logs through without
  // writing anything.
  std::optional<std::map<std::string, std::vector<SectionExtent>>> NewSectionExtents();

  // How many sections the logs hold beyond what has been handed out, when every log holds as
  // many and no launch handed over earlier is still owed one; nothing otherwise. Reads the
  // logs through without writing anything.
  std::optional<size_t> NewSections();

  // Launches handed over that some log still owes a section, or that wait for the log
  // directory to be listed at all.
  size_t unsettled() const { return launches_.size() + unassigned_.size(); }

 private:
  // A section read but not placed yet; it stays in its log.
  struct Kept {
    uint64_t id;
    uint64_t begin;
    uint64_t end;
    bool marker;
    bool line_feed_added;
    unsigned attempts;
    // Of its bytes, so that a log written over is never placed from; none when they could
    // not be read back to be hashed.
    std::optional<uint64_t> hash;
  };
  // Why a waiting launch's log may hold no section for it. Its section was never written in
  // the first case, and went with the log's old content in the second.
  enum class Unwritten {
    kNo,
    kWithoutDirectory,  // handed over while the log directory did not exist (the simulator
                        // could not have written there, unless the directory was only moved
                        // away and back)
    kLogReplaced,       // waiting when the log was found replaced or emptied by someone else
  };
  // A launch waiting for a log that could not be read.
  struct Waiting {
    uint64_t id;
    unsigned attempts;
    // When the log holds fewer sections than the kernels waiting for it, those that may have
    // none there get none, earliest first: the sections there are the later launches'.
    Unwritten unwritten;
  };
  struct LogState {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t offset = 0;  // content before it has been handed out
    // A hash of the log's first bytes and of those just before `offset`, as the last
    // collection left it (none when they could not be read): a log truncated and written
    // again past `offset`, or made anew under a reused inode number, looks like the same file
    // by its identity and size, but not by this, nor by the hashes of the sections it keeps.
    std::optional<uint64_t> fingerprint;
    std::vector<Kept> kept;
    std::deque<Waiting> waiting;
    bool unemptiable = false;  // said so once already
    bool unreadable = false;   // said so once already, since it was last read
    bool emptied = false;      // this collector emptied it: a hole may stand before what follows
    bool hole_said = false;    // a hole was found in it, and said
    // Staging: while `from_staging`, `offset`, `kept` and `waiting` are of the log's run in the
    // staging file, which ends at `staged_end` and which nobody else writes; the log itself is
    // emptied at every staging.
    bool from_staging = false;
    uint64_t staged_end = 0;
    // This collection's staging: whether it staged the log, where the log's bytes begin in the
    // staging file and in the log (past the hole), and why it could not be staged (0: it was).
    bool staged_now = false;
    uint64_t staged_base = 0;
    uint64_t staged_from = 0;
    int stage_error = 0;

    // Its run in the staging file still owes something: sections kept there, launches waiting
    // for it, or content not handed out yet.
    bool HoldsStaged() const {
      return from_staging && (!kept.empty() || !waiting.empty() || staged_end > offset);
    }
    // Read in place from now on, as without staging: nothing staged is owed any more.
    void ReadInPlace() {
      from_staging = false;
      offset = 0;
      staged_end = 0;
      fingerprint.reset();
      device = 0;
      inode = 0;
    }
  };
  struct Unsettled {
    std::string directory;
    bool keep = true;
    size_t owed = 0;  // logs that still owe it a section
    std::vector<FileOutcome> files;
  };
  class LogPass;

  std::vector<std::string> ListLogs();
  // Stage for one log: false when it is to be read in place by this collection.
  bool StageLog(const std::string& log, LogState& state);
  // The log could not be staged (`error`): read in place when its staging file holds nothing
  // still to be handed out; its launches wait otherwise (returns true then).
  bool Unstaged(LogState& state, int error);
  // Where the content of the log open at `fd` (of `size` bytes) begins, past the hole that an
  // emptying may have left before it (see LogPass::SkipHole); said once per log.
  uint64_t DataStart(int fd, uint64_t size, LogState& state, const std::string& path) const;
  // Where a pass reads `log` (its run in the staging file: up to its end), and the
  // descriptor it then holds (none for the staging file, which the splitter holds).
  struct Source {
    detail::UniqueFd owned;
    int fd = -1;
    uint64_t end = UINT64_MAX;
  };
  Source OpenSource(const std::string& log, const LogState& state) const;
  // The staging file goes once no log has anything in it to hand out any more.
  void DropStagingWhenDone();
  // The collection's fresh launch `i`: those that waited for the log directory to be listed,
  // then those handed over now, made as they are first needed (see HandoverMaker). Only the
  // current round's, and any after it.
  const Handover& Fresh(size_t i);
  // Makes the handovers of the fresh launches before `end` not made yet.
  void MakeFresh(size_t end);
  // Hands what has settled to `sink`, when there is one.
  static void Deliver(CollectionReport* report, const SettledSink& sink);
  void Settle(uint64_t id, FileOutcome outcome, CollectionReport* report);
  // One log fewer owes the launch anything.
  void Release(std::map<uint64_t, Unsettled>::iterator it, CollectionReport* report);
  void Forget(const std::string& log, LogState& state, const char* why, CollectionReport* report);

  std::string data_path_;
  std::string camodel_log_path_;
  bool shared_default_;
  size_t block_size_;
  std::map<std::string, LogState> logs_;
  bool staging_ = false;
  // The staging file, unnamed (O_TMPFILE) in the log directory, while a log has a run in it.
  detail::UniqueFd staging_file_;
  // The listing Stage made, which the collection after it uses: a log staged is read from
  // its staging file whatever has become of it since.
  std::optional<std::vector<std::string>> staged_logs_;
  std::map<uint64_t, Unsettled> launches_;
  // Handed over, but no listing of the log directory has seen them yet; and how many of them
  // (the first ones) were handed over while the directory did not exist.
  std::vector<Handover> unassigned_;
  size_t unassigned_without_directory_ = 0;
  // During a collection: its fresh launches (see Fresh), how many, and how many of the first
  // ones were handed over while the log directory did not exist. Of those handed over now,
  // the ones made and not yet behind the current round, from the `made_from_`th on.
  std::vector<Handover> leftover_;
  const HandoverMaker* make_ = nullptr;
  std::vector<Handover> made_;
  size_t made_from_ = 0;
  size_t fresh_count_ = 0;
  size_t without_directory_ = 0;
  // The compressor of the kernel log files, made on first use; null while there is none.
  CompressingSink* Compressor();
  // Workers that compress several files at once, made when a collection first writes a section
  // large enough to gain from them (kWorkerSectionBytes) and gone at its end, so that no thread
  // outlives the collection; null when files are not compressed or one thread is to do it.
  CompressionPool* Pool();
  std::unique_ptr<CompressionPool> pool_;
  bool pool_tried_ = false;
  // Workers that copy large sections while the collection reads on, made when a collection
  // first meets one and gone at its end; null while there are none.
  CopyPool* Copier();
  std::unique_ptr<CopyPool> copy_pool_;
  bool copy_pool_tried_ = false;
  bool copy_pool_refused_ = false;  // no worker could be started: sections are written whole
  std::optional<CompressionSettings> compression_;
  std::unique_ptr<CompressingSink> compressor_;
  // The kernel directories made for launches not settled yet.
  KernelDirectories directories_;
  // Names under which something other than a regular file stood, said once each.
  std::set<std::string> skipped_;
  unsigned keep_warnings_ = 0;
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_SPLITTER_H_
