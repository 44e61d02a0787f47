// One collection's work on one log file: retrying what the log kept, handing its new sections
// to the launches that wait for them, and emptying it when all of it has been handed out.
//
// Internal to the collection (collection.cpp); nothing else includes this.
#ifndef VORKEL_COLLECTOR_LOG_PASS_H_
#define VORKEL_COLLECTOR_LOG_PASS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/collection.h"
#include "collector/compression_pool.h"
#include "collector/kernel_files.h"
#include "utils/file_io.h"

namespace vorkel::collect {

// One collection's work on one log file.
class LogCollection::LogPass {
 public:
  LogPass(LogCollection& owner, const DataDirectory& data, const std::string& log, LogState& state,
          CollectionReport* report)
      : owner_(owner),
        data_(data),
        log_(log),
        path_(detail::JoinPath(owner.camodel_log_path_, log)),
        state_(state),
        report_(report),
        account_{log, 0, 0, 0, false} {}

  void Run();

 private:
  bool Open();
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
  void ReadNew();
  void CountLeftOver(SectionReader& reader);
  void Resolve(Written& w);
  void Empty();
  bool Place(uint64_t id, uint64_t begin, uint64_t end, FileOutcome* outcome, FileFailure* why);
  void Keep(uint64_t id, const SectionExtent& extent, const FileFailure& why);
  void GiveUp(uint64_t id, uint64_t bytes, const std::string& why, int error);
  void WaitAgain(const char* what, int error);
  const std::string& Directory(uint64_t id) const { return owner_.launches_.at(id).directory; }
  bool Selected(uint64_t id) const { return owner_.launches_.at(id).keep; }

  LogCollection& owner_;
  const DataDirectory& data_;
  const std::string& log_;
  const std::string path_;
  LogState& state_;
  CollectionReport* report_;
  LogAccount account_;
  detail::UniqueFd fd_;
  bool read_to_end_ = false;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_LOG_PASS_H_
