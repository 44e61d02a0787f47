#include "collector/log_pass.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

#include "collector/log.h"
#include "utils/content_hash.h"
#include "utils/data_layout.h"
#include "utils/printable.h"

namespace vorkel::collect {
namespace {

using detail::JoinPath;
using detail::UniqueFd;

}  // namespace

void LogCollection::LogPass::Run() {
  if (!Open()) {
    report_->logs.push_back(account_);
    return;
  }
  RetryKept();
  ReadNew();
  Empty();
  state_.fingerprint = state_.offset != 0 ? Fingerprint() : std::nullopt;
  report_->logs.push_back(account_);
}

namespace {

// How many bytes of a log, at its start and just before what was handed out, tell that it is
// still the content the last collection read. Read only while the log holds content that was
// handed out (a kept section, a log that could not be emptied): rarely.
constexpr size_t kFingerprintBytes = 4096;

}  // namespace

namespace {

// What passes, hashed.
class HashingSink final : public SectionSink {
 public:
  bool Write(const char* data, size_t size) override {
    hash_.Add(data, size);
    return true;
  }
  uint64_t value() const { return hash_.value(); }

 private:
  utils::ContentHash hash_;
};

// What passes on to a kernel log file, hashed on its way: the hash the manifest records is
// taken from the bytes as they are copied, never by reading the file again.
class HashingTee final : public SectionSink {
 public:
  explicit HashingTee(SectionSink* to) : to_(to) {}
  bool Write(const char* data, size_t size) override {
    hash_.Add(data, size);
    return to_->Write(data, size);
  }
  uint64_t value() const { return hash_.value(); }

 private:
  SectionSink* to_;
  utils::ContentHash hash_;
};

}  // namespace

std::optional<uint64_t> LogCollection::LogPass::Hash(uint64_t begin, uint64_t end) const {
  HashingSink sink;
  if (CopyRange(fd_.get(), begin, end, &sink, owner_.block_size_) != 0) {
    return std::nullopt;
  }
  return sink.value();
}

std::optional<uint64_t> LogCollection::LogPass::Fingerprint() const {
  const uint64_t window = std::min<uint64_t>(state_.offset, kFingerprintBytes);
  HashingSink sink;
  if (CopyRange(fd_.get(), 0, window, &sink, owner_.block_size_) != 0 ||
      CopyRange(fd_.get(), state_.offset - window, state_.offset, &sink, owner_.block_size_) != 0) {
    return std::nullopt;
  }
  return sink.value();
}

// What could not be hashed when it was remembered is not held against the log.
bool LogCollection::LogPass::Unchanged() const {
  if (state_.offset == 0) {
    return true;
  }
  if (state_.fingerprint && Fingerprint() != state_.fingerprint) {
    return false;
  }
  return std::all_of(state_.kept.begin(), state_.kept.end(),
                     [this](const Kept& k) { return !k.hash || Hash(k.begin, k.end) == k.hash; });
}

bool LogCollection::LogPass::Open() {
  // Not blocking on open: only regular files are collected, and whatever else takes a log's
  // name between the listing and here must not stall the application's synchronisation.
  fd_.Reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd_ || fstat(fd_.get(), &st) != 0) {
    WaitAgain("Cannot open simulator log", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    WaitAgain("Cannot collect simulator log", EINVAL);
    return false;
  }
  // A log replaced or emptied by someone else no longer holds the sections kept in it, and
  // its content starts afresh.
  const bool same_file = state_.inode == st.st_ino && state_.device == st.st_dev;
  if (state_.inode != 0 &&
      (!same_file || static_cast<uint64_t>(st.st_size) < state_.offset || !Unchanged())) {
    owner_.Forget(log_, state_, "was replaced or emptied by someone else", report_);
    state_.offset = 0;
    for (Waiting& w : state_.waiting) {
      if (w.unwritten == Unwritten::kNo) {
        w.unwritten = Unwritten::kLogReplaced;
      }
    }
  }
  state_.device = st.st_dev;
  state_.inode = st.st_ino;
  state_.unreadable = false;
  return true;
}

void LogCollection::LogPass::WaitAgain(const char* what, int error) {
  const std::string reason = error == EINVAL ? "not a regular file" : detail::ErrorText(error);
  // Said once until the log can be read again; each kernel it is given up for is named.
  if (!state_.unreadable) {
    VORKEL_WARNING("%s %s: %s; %zu kernels wait for their sections of it", what, path_.c_str(),
                   reason.c_str(), state_.waiting.size());
  }
  state_.unreadable = true;
  std::deque<Waiting> still;
  for (Waiting w : state_.waiting) {
    if (++w.attempts >= kPlacementAttempts) {
      GiveUp(w.id, 0,
             "the log could not be read in " + std::to_string(w.attempts) + " collections (" +
                 reason + ")",
             error);
    } else {
      still.push_back(w);
    }
  }
  state_.waiting = std::move(still);
}

bool LogCollection::LogPass::Place(uint64_t id, uint64_t begin, uint64_t end, FileOutcome* outcome,
                                   FileFailure* why) {
  KernelFile out(data_, Directory(id), log_, owner_.Compressor(), nullptr);
  HashingTee tee(out.sink());
  const int read_error =
      out.open() ? CopyRange(fd_.get(), begin, end, &tee, owner_.block_size_) : 0;
  out.End();
  if (!out.Succeeded()) {
    *why = out.failure();
    return false;
  }
  if (read_error != 0) {
    data_.RemoveKernelLog(Directory(id), out.name());
    *why = {path_, detail::ErrorText(read_error), read_error, FileFailure::Stage::kWrite};
    return false;
  }
  outcome->bytes = out.bytes();
  outcome->file = out.name();
  outcome->stored = out.stored();
  outcome->hash = tee.value();
  return true;
}

void LogCollection::LogPass::RetryKept() {
  std::vector<Kept> still;
  for (Kept k : state_.kept) {
    FileOutcome outcome{log_, FileOutcome::State::kWritten, 0, false, "", 0};
    FileFailure why;
    if (Place(k.id, k.begin, k.end, &outcome, &why)) {
      VORKEL_INFO("The section of simulator log %s kept for %s is in its place now", path_.c_str(),
                  Directory(k.id).c_str());
      outcome.marker = k.marker;
      report_->bytes += outcome.bytes;
      owner_.Settle(k.id, outcome, report_);
    } else if (++k.attempts >= kPlacementAttempts) {
      GiveUp(k.id, k.end - k.begin, why.Describe(), why.error);
    } else {
      still.push_back(k);
    }
  }
  state_.kept = std::move(still);
}

void LogCollection::LogPass::Keep(uint64_t id, const SectionExtent& extent,
                                  const FileFailure& why) {
  state_.kept.push_back(
      {id, extent.begin, extent.end, extent.marker, 1, Hash(extent.begin, extent.end)});
  if (++owner_.keep_warnings_ <= kDetailedKeepWarnings) {
    VORKEL_WARNING(
        "Cannot place the section of simulator log %s for %s: %s; it stays in the log "
        "for the next collection",
        path_.c_str(), Directory(id).c_str(), why.Describe().c_str());
  }
}

void LogCollection::LogPass::GiveUp(uint64_t id, uint64_t bytes, const std::string& why,
                                    int error) {
  VORKEL_WARNING("The section of simulator log %s for %s (%llu bytes) is given up: %s",
                 path_.c_str(), Directory(id).c_str(), static_cast<unsigned long long>(bytes),
                 why.c_str());
  owner_.Settle(id, {log_, FileOutcome::State::kDropped, 0, false, "", 0, error}, report_);
}

void LogCollection::LogPass::ReleaseUnwritten() {
  if (std::none_of(state_.waiting.begin(), state_.waiting.end(),
                   [](const Waiting& w) { return w.unwritten != Unwritten::kNo; })) {
    return;
  }
  SectionReader counter(fd_.get(), state_.offset, owner_.block_size_);
  SectionExtent extent;
  size_t sections = 0;
  while (counter.Next(nullptr, &extent) == SectionReader::Status::kSection) {
    ++sections;
  }
  size_t shortfall = state_.waiting.size() > sections ? state_.waiting.size() - sections : 0;
  std::deque<Waiting> still;
  // The kernels that get nothing, by why, each cause said once with the kernels it names.
  std::vector<std::pair<Unwritten, std::vector<std::string>>> released;
  for (Waiting w : state_.waiting) {
    if (w.unwritten != Unwritten::kNo && shortfall > 0) {
      --shortfall;
      if (released.empty() || released.back().first != w.unwritten) {
        released.emplace_back(w.unwritten, std::vector<std::string>{});
      }
      released.back().second.push_back(Directory(w.id));
      if (w.unwritten == Unwritten::kLogReplaced) {
        // Its section went with the log's old content: destroyed, and said so.
        owner_.Settle(w.id, {log_, FileOutcome::State::kDropped, 0, false, "", 0}, report_);
      } else {
        owner_.Release(owner_.launches_.find(w.id), report_);  // never written
      }
      continue;
    }
    w.unwritten = Unwritten::kNo;
    still.push_back(w);
  }
  state_.waiting = std::move(still);
  for (const auto& [why, kernels] : released) {
    const char* const when = why == Unwritten::kWithoutDirectory
                                 ? "handed over while the log directory did not exist"
                                 : "waiting when the log was replaced or emptied by someone else";
    VORKEL_WARNING(
        "Simulator log %s holds no sections for the %zu kernels %s; they get none "
        "from it: %s",
        path_.c_str(), kernels.size(), when, utils::FirstNames(kernels).c_str());
  }
}

void LogCollection::LogPass::ReadNew() {
  ReleaseUnwritten();
  SectionReader reader(fd_.get(), state_.offset, owner_.block_size_);
  // Each section's file is written (or, compressed, handed to a worker) as the reader goes; what
  // became of it is settled once all of them are done.
  std::vector<Written> written;
  std::unique_ptr<KernelFile> broken;  // the file of a section whose reading failed
  SectionExtent extent;
  while (!state_.waiting.empty()) {
    const uint64_t id = state_.waiting.front().id;
    // A launch left out by the selection has its section read through and dropped, so that
    // the launches after it receive their own; no directory is made for it.
    std::unique_ptr<KernelFile> out;
    if (Selected(id)) {
      out = std::make_unique<KernelFile>(data_, Directory(id), log_, owner_.Compressor(),
                                         [this] { return owner_.Pool(); });
    }
    std::optional<HashingTee> tee;
    if (out && out->sink() != nullptr) {
      tee.emplace(out->sink());
    }
    const SectionReader::Status status = reader.Next(tee ? &*tee : nullptr, &extent);
    if (out) {
      out->End();
    }
    if (status == SectionReader::Status::kError) {
      broken = std::move(out);
      break;
    }
    state_.waiting.pop_front();
    ++account_.kernels;
    account_.sections += status == SectionReader::Status::kSection ? 1 : 0;
    written.push_back({id, extent, status == SectionReader::Status::kSection, std::move(out),
                       tee ? tee->value() : 0});
  }
  if (!broken) {
    CountLeftOver(reader);
  }
  if (owner_.pool_ != nullptr) {
    owner_.pool_->Wait();
  }
  for (Written& w : written) {
    Resolve(w);
  }
  state_.offset = reader.position();
  if (broken != nullptr || reader.error() != 0) {
    if (broken != nullptr && broken->Succeeded()) {
      data_.RemoveKernelLog(broken->directory(), broken->name());
    }
    state_.unreadable = false;
    WaitAgain("Cannot read simulator log", reader.error());
    read_to_end_ = false;
  }
}

// Sections beyond the last launch: counted, so that they are never emptied away silently.
void LogCollection::LogPass::CountLeftOver(SectionReader& reader) {
  SectionExtent extent;
  SectionReader::Status status;
  while ((status = reader.Next(nullptr, &extent)) == SectionReader::Status::kSection) {
    ++account_.sections;
    ++account_.left_over;
  }
  read_to_end_ = status == SectionReader::Status::kEnd;
  if (account_.left_over > 0) {
    VORKEL_WARNING(
        "Simulator log %s held %zu more sections than the %zu kernels collected; "
        "they are emptied away",
        path_.c_str(), account_.left_over, account_.kernels);
  }
}

void LogCollection::LogPass::Resolve(Written& w) {
  if (w.file == nullptr) {
    owner_.Settle(w.id, {log_, FileOutcome::State::kFiltered, 0, w.extent.marker, "", 0}, report_);
    return;
  }
  const bool placed = w.file->Succeeded();
  if (!w.section) {
    // The log holds no section for it: an empty kernel log file, when one could be made.
    FileOutcome empty{log_, FileOutcome::State::kEmpty, 0, false, w.file->name(), w.file->stored()};
    if (placed) {
      empty.hash = w.hash;
    }
    owner_.Settle(w.id, std::move(empty), report_);
    return;
  }
  if (placed) {
    report_->bytes += w.file->bytes();
    owner_.Settle(w.id,
                  {log_, FileOutcome::State::kWritten, w.file->bytes(), w.extent.marker,
                   w.file->name(), w.file->stored(), 0, w.hash},
                  report_);
    return;
  }
  Keep(w.id, w.extent, w.file->failure());
}

void LogCollection::LogPass::Empty() {
  if (!read_to_end_ || !state_.kept.empty() || !state_.waiting.empty()) {
    return;
  }
  // Truncating in place keeps the file's name, owner and permissions. Content appended after
  // the read (the log grew meanwhile) is not ours to empty, nor is another file put under the
  // log's name since it was read: either waits for the next collection.
  UniqueFd out(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (out && fstat(out.get(), &st) == 0 &&
      (static_cast<uint64_t>(st.st_size) != state_.offset || st.st_ino != state_.inode ||
       st.st_dev != state_.device)) {
    return;
  }
  if (!out || ftruncate(out.get(), 0) != 0) {
    if (!state_.unemptiable) {
      VORKEL_WARNING(
          "Cannot empty simulator log %s: %s; what was collected from it stays there "
          "and is not handed out again",
          path_.c_str(), detail::ErrorText(errno).c_str());
    }
    state_.unemptiable = true;
    return;
  }
  state_.offset = 0;
  state_.unemptiable = false;
  account_.emptied = true;
}

}  // namespace vorkel::collect
