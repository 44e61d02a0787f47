// One collection's work on one log file: retrying what the log kept, handing its new sections
// to the launches that wait for them, and emptying it when all of it has been handed out.
//
// Internal to the splitter (splitter.cpp); nothing else includes this.
#ifndef VORKEL_SECTIONS_LOG_PASS_H_
#define VORKEL_SECTIONS_LOG_PASS_H_

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "sections/compression_pool.h"
#include "sections/kernel_files.h"
#include "sections/splitter.h"

namespace vorkel::sections {

// One collection's work on one log file, in rounds: each round hands the log's sections to the
// launches of that round (after, in the first, those that waited for the log already); the
// last one reads the rest and empties the log. The log is open only during a round, so that a
// collection holds one log's descriptor at a time.
class Splitter::LogPass {
 public:
  LogPass(Splitter& owner, const DataDirectory& data, const std::string& log, LogState& state,
          CollectionReport* report)
      : owner_(owner),
        data_(data),
        log_(log),
        path_(detail::JoinPath(owner.camodel_log_path_, log)),
        state_(state),
        report_(report),
        account_{log, 0, 0, 0, false} {}

  // Hands out sections up to (not including) the collection's fresh launch `fresh_end`; with
  // `last`, the collection's last round, ends the pass.
  void Round(size_t fresh_end, bool last);

 private:
  // Opens the log and tells what it is; false, after WaitAgain, when it cannot.
  bool OpenLog(struct stat* st);
  bool Open();
  bool Reopen();
  void SkipHole(uint64_t size);
  // The hash of the open log's bytes from `begin` to `end`, as CopyRange hands them out;
  // nothing when they cannot be read.
  std::optional<uint64_t> Hash(uint64_t begin, uint64_t end) const;
  // LogState::fingerprint of the open log as it stands now.
  std::optional<uint64_t> Fingerprint() const;
  bool Unchanged() const;
  void RetryKept();
  // A section read and written (or read through, `file` null), settled once its file is done.
  struct Written {
    uint64_t id;
    SectionExtent extent;
    bool section;  // false: the log held no section for it
    std::unique_ptr<KernelFile> file;
    uint64_t hash;  // of what the file was given
  };

  void ReleaseUnwritten();
  // Why fresh launch `i` may have no section in this log.
  Unwritten FreshUnwritten(size_t i) const;
  // Fresh launch `i`, which the log holds no section for (ReleaseUnwritten): it gets none.
  void ReleaseFresh(size_t i);
  void ReadNew(size_t fresh_end, bool last);
  // The sections read and written so far are settled, so that what a pass holds stays bounded
  // however many launches it serves.
  void ResolveAll(std::vector<Written>* written);
  // The log cannot be read in this collection: fresh launches up to `fresh_end` wait for it.
  void WaitFresh(size_t fresh_end);
  void CountLeftOver(SectionReader& reader);
  void Resolve(Written& w);
  void Empty();
  bool Place(const Kept& k, FileOutcome* outcome, FileFailure* why);
  void Keep(uint64_t id, const SectionExtent& extent, const FileFailure& why);
  void GiveUp(uint64_t id, uint64_t bytes, const std::string& why, int error);
  void WaitAgain(const char* what, int error);
  const std::string& Directory(uint64_t id) const { return owner_.launches_.at(id).directory; }
  bool Selected(uint64_t id) const { return owner_.launches_.at(id).keep; }

  Splitter& owner_;
  const DataDirectory& data_;
  const std::string& log_;
  const std::string path_;
  LogState& state_;
  CollectionReport* report_;
  LogAccount account_;
  Source source_;  // what the pass reads: the log, or its run in the staging file
  KernelCopy copy_;
  bool read_to_end_ = false;
  bool started_ = false;       // the first round has opened the log
  bool stopped_ = false;       // it could not be opened or read: the rest waits for it
  bool replaced_ = false;      // found replaced or emptied by someone else when opened
  bool released_ = false;      // ReleaseUnwritten has run
  size_t fresh_next_ = 0;      // the next fresh launch to be handed a section
  size_t fresh_released_ = 0;  // the first fresh launches get none from this log
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_LOG_PASS_H_
