#include "sections/log_pass.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/printable.h"
#include "contract/data_layout.h"
#include "utils/content_hash.h"

namespace vorkel::sections {
namespace {

using detail::JoinPath;
using detail::UniqueFd;

}  // namespace

void Splitter::LogPass::Round(size_t fresh_end, bool last) {
  if (!started_) {
    started_ = true;
    // Staged: the log itself was emptied as its content was taken out.
    account_.emptied = state_.from_staging && state_.staged_now;
    if (Open()) {
      RetryKept();
      if (state_.stage_error != 0) {
        // What the log holds now could not join what its staging file holds: the launches
        // wait for the log, as for one that cannot be read.
        WaitAgain("Cannot stage simulator log", state_.stage_error);
        stopped_ = true;
      } else {
        ReleaseUnwritten();
      }
    } else {
      stopped_ = true;
    }
  } else if (!stopped_ && !Reopen()) {
    // What the last collection remembered of the log no longer lies at what this one has
    // handed out: not held against the log next time.
    stopped_ = true;
    state_.fingerprint.reset();
  }
  if (stopped_) {
    WaitFresh(fresh_end);
  } else {
    ReadNew(fresh_end, last);
  }
  if (last) {
    if (!stopped_) {
      Empty();
      state_.fingerprint =
          state_.offset != 0 && !state_.from_staging ? Fingerprint() : std::nullopt;
    }
    report_->logs.push_back(account_);
  }
  source_ = Source();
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

std::optional<uint64_t> Splitter::LogPass::Hash(uint64_t begin, uint64_t end) const {
  HashingSink sink;
  if (CopyRange(source_.fd, begin, end, &sink, owner_.block_size_) != 0) {
    return std::nullopt;
  }
  return sink.value();
}

std::optional<uint64_t> Splitter::LogPass::Fingerprint() const {
  const uint64_t window = std::min<uint64_t>(state_.offset, kFingerprintBytes);
  HashingSink sink;
  if (CopyRange(source_.fd, 0, window, &sink, owner_.block_size_) != 0 ||
      CopyRange(source_.fd, state_.offset - window, state_.offset, &sink, owner_.block_size_) !=
          0) {
    return std::nullopt;
  }
  return sink.value();
}

// What could not be hashed when it was remembered is not held against the log.
bool Splitter::LogPass::Unchanged() const {
  if (state_.offset == 0) {
    return true;
  }
  if (state_.fingerprint && Fingerprint() != state_.fingerprint) {
    return false;
  }
  return std::all_of(state_.kept.begin(), state_.kept.end(),
                     [this](const Kept& k) { return !k.hash || Hash(k.begin, k.end) == k.hash; });
}

bool Splitter::LogPass::OpenLog(struct stat* st) {
  source_ = owner_.OpenSource(log_, state_);
  if (source_.fd < 0 || fstat(source_.fd, st) != 0) {
    WaitAgain("Cannot open simulator log", errno);
    return false;
  }
  return true;
}

bool Splitter::LogPass::Open() {
  struct stat st {};
  if (!OpenLog(&st)) {
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    WaitAgain("Cannot collect simulator log", EINVAL);
    return false;
  }
  if (state_.from_staging) {
    // Nobody else writes the staging file; it has no holes (the log's were skipped as it was
    // staged).
    state_.unreadable = false;
    return true;
  }
  // A log replaced or emptied by someone else no longer holds the sections kept in it, and
  // its content starts afresh.
  const bool same_file = state_.inode == st.st_ino && state_.device == st.st_dev;
  if (state_.inode != 0 &&
      (!same_file || static_cast<uint64_t>(st.st_size) < state_.offset || !Unchanged())) {
    owner_.Forget(log_, state_, "was replaced or emptied by someone else", report_);
    state_.offset = 0;
    state_.emptied = false;
    replaced_ = true;
    for (Waiting& w : state_.waiting) {
      if (w.unwritten == Unwritten::kNo) {
        w.unwritten = Unwritten::kLogReplaced;
      }
    }
  }
  state_.device = st.st_dev;
  state_.inode = st.st_ino;
  state_.unreadable = false;
  if (state_.offset == 0 && state_.emptied) {
    SkipHole(static_cast<uint64_t>(st.st_size));
  }
  return true;
}

// A later round of the same collection: the log must still be the file the first one read.
bool Splitter::LogPass::Reopen() {
  struct stat st {};
  if (!OpenLog(&st)) {
    return false;
  }
  if (state_.from_staging) {
    return true;
  }
  if (st.st_ino != state_.inode || st.st_dev != state_.device ||
      static_cast<uint64_t>(st.st_size) < state_.offset) {
    // Replaced or cut short while it was being collected: what it holds now is told apart
    // from what was read by the next collection, as for any log replaced between two.
    WaitAgain("Cannot read simulator log", ESTALE);
    return false;
  }
  return true;
}

// This collector emptied the log, and it holds something again. A simulator that keeps its log
// open without O_APPEND writes its next trace at its old offset, so the emptying left a hole
// before it: no trace of any launch, read as NUL bytes. It is skipped, found by SEEK_DATA where
// the file system keeps holes, and by the NUL bytes it reads as up to where the writer's data
// begins (a hole that ends inside a block, and file systems that fill holes or cannot seek
// for data). So no NUL byte of it reaches a kernel log file, and the kernel files' disk use
// stays that of the traces.
void Splitter::LogPass::SkipHole(uint64_t size) {
  const uint64_t at = owner_.DataStart(source_.fd, size, state_, path_);
  if (at != 0) {
    state_.offset = at;
  }
}

void Splitter::LogPass::WaitAgain(const char* what, int error) {
  const std::string reason = error == EINVAL ? "not a regular file" : detail::ErrorText(error);
  // Said once until the log can be read again; each kernel it is given up for is named.
  if (!state_.unreadable) {
    VORKEL_WARNING("%s %s: %s; %zu kernels wait for their sections of it", what, path_.c_str(),
                   reason.c_str(), state_.waiting.size() + (owner_.fresh_count_ - fresh_next_));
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

bool Splitter::LogPass::Place(const Kept& k, FileOutcome* outcome, FileFailure* why) {
  KernelFile out(data_, Directory(k.id), log_, owner_.Compressor(), nullptr);
  int read_error = 0;
  std::optional<uint64_t> hash;
  if (out.copies()) {
    out.Copy(source_.fd, {k.begin, k.end, k.marker, k.line_feed_added}, owner_.block_size_, &copy_);
    // The kernel copied the bytes; a section kept for later is rare, and its hash reads them
    // once more.
    HashingSink sink;
    if (CopyRange(source_.fd, k.begin, k.end, &sink, owner_.block_size_) == 0) {
      if (k.line_feed_added) {
        sink.Write("\n", 1);
      }
      hash = sink.value();
    }
  } else if (out.open()) {
    HashingTee tee(out.sink());
    read_error = CopyRange(source_.fd, k.begin, k.end, &tee, owner_.block_size_);
    hash = tee.value();
  }
  out.End();
  if (!out.Succeeded()) {
    *why = out.failure();
    return false;
  }
  if (read_error != 0) {
    data_.RemoveKernelLog(Directory(k.id), out.name());
    *why = {path_, detail::ErrorText(read_error), read_error, FileFailure::Stage::kWrite};
    return false;
  }
  outcome->bytes = out.bytes();
  outcome->file = out.name();
  outcome->stored = out.stored();
  outcome->hash = hash;
  return true;
}

void Splitter::LogPass::RetryKept() {
  std::vector<Kept> still;
  for (Kept k : state_.kept) {
    FileOutcome outcome{log_, FileOutcome::State::kWritten, 0, false, "", 0};
    FileFailure why;
    if (Place(k, &outcome, &why)) {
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

void Splitter::LogPass::Keep(uint64_t id, const SectionExtent& extent, const FileFailure& why) {
  state_.kept.push_back({id, extent.begin, extent.end, extent.marker, extent.line_feed_added, 1,
                         Hash(extent.begin, extent.end)});
  if (++owner_.keep_warnings_ <= kDetailedKeepWarnings) {
    VORKEL_WARNING(
        "Cannot place the section of simulator log %s for %s: %s; it stays in the log "
        "for the next collection",
        path_.c_str(), Directory(id).c_str(), why.Describe().c_str());
  }
}

void Splitter::LogPass::GiveUp(uint64_t id, uint64_t bytes, const std::string& why, int error) {
  VORKEL_WARNING("The section of simulator log %s for %s (%llu bytes) is given up: %s",
                 path_.c_str(), Directory(id).c_str(), static_cast<unsigned long long>(bytes),
                 why.c_str());
  owner_.Settle(id, {log_, FileOutcome::State::kDropped, 0, false, "", 0, error}, report_);
}

Splitter::Unwritten Splitter::LogPass::FreshUnwritten(size_t i) const {
  if (i < owner_.without_directory_) {
    return Unwritten::kWithoutDirectory;
  }
  return replaced_ ? Unwritten::kLogReplaced : Unwritten::kNo;
}

void Splitter::LogPass::ReleaseUnwritten() {
  released_ = true;
  // The fresh launches that may have no section here are the first ones: those handed over
  // while the log directory did not exist, or all of them when the log was replaced.
  const size_t fresh_flagged = replaced_ ? owner_.fresh_count_ : owner_.without_directory_;
  if (fresh_flagged == 0 &&
      std::none_of(state_.waiting.begin(), state_.waiting.end(),
                   [](const Waiting& w) { return w.unwritten != Unwritten::kNo; })) {
    return;
  }
  SectionReader counter(source_.fd, state_.offset, owner_.block_size_, source_.end);
  SectionExtent extent;
  size_t sections = 0;
  while (counter.Next(nullptr, &extent) == SectionReader::Status::kSection) {
    ++sections;
  }
  const size_t waiting = state_.waiting.size() + owner_.fresh_count_;
  size_t shortfall = waiting > sections ? waiting - sections : 0;
  std::deque<Waiting> still;
  // The kernels that get nothing, by why, each cause said once with the kernels it names.
  std::vector<std::pair<Unwritten, utils::FirstNameList>> released;
  const auto name = [&released](Unwritten why, auto&& directory) {
    if (released.empty() || released.back().first != why) {
      released.emplace_back(why, utils::FirstNameList{});
    }
    released.back().second.AddMade(directory);
  };
  for (Waiting w : state_.waiting) {
    if (w.unwritten != Unwritten::kNo && shortfall > 0) {
      --shortfall;
      name(w.unwritten, [&] { return Directory(w.id); });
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
  // Fresh launches are released when their round comes; they are named now.
  fresh_released_ = std::min(shortfall, fresh_flagged);
  for (size_t i = 0; i < fresh_released_; ++i) {
    name(FreshUnwritten(i), [&] { return owner_.Fresh(i).directory; });
  }
  for (const auto& [why, kernels] : released) {
    const char* const when = why == Unwritten::kWithoutDirectory
                                 ? "handed over while the log directory did not exist"
                                 : "waiting when the log was replaced or emptied by someone else";
    VORKEL_WARNING(
        "Simulator log %s holds no sections for the %zu kernels %s; they get none "
        "from it: %s",
        path_.c_str(), kernels.size(), when, kernels.Text().c_str());
  }
}

void Splitter::LogPass::ReleaseFresh(size_t i) {
  const uint64_t id = owner_.Fresh(i).id;
  if (FreshUnwritten(i) == Unwritten::kLogReplaced) {
    owner_.Settle(id, {log_, FileOutcome::State::kDropped, 0, false, "", 0}, report_);
  } else {
    owner_.Release(owner_.launches_.find(id), report_);
  }
}

void Splitter::LogPass::WaitFresh(size_t fresh_end) {
  for (; fresh_next_ < fresh_end; ++fresh_next_) {
    if (fresh_next_ < fresh_released_) {
      ReleaseFresh(fresh_next_);
      continue;
    }
    // Counted as a collection that could not read the log, as those waiting already were.
    state_.waiting.push_back({owner_.Fresh(fresh_next_).id, 1,
                              released_ ? Unwritten::kNo : FreshUnwritten(fresh_next_)});
  }
}

void Splitter::LogPass::ResolveAll(std::vector<Written>* written) {
  if (owner_.pool_ != nullptr) {
    owner_.pool_->Wait();
  }
  if (owner_.copy_pool_ != nullptr) {
    owner_.copy_pool_->Wait(&copy_);
  }
  for (Written& w : *written) {
    Resolve(w);
  }
  written->clear();
  if (owner_.pool_ != nullptr) {
    owner_.pool_->ForgetTasks();
  }
}

void Splitter::LogPass::ReadNew(size_t fresh_end, bool last) {
  SectionReader reader(source_.fd, state_.offset, owner_.block_size_, source_.end);
  // Each section's file is written (or, compressed, handed to a worker) as the reader goes; what
  // became of it is settled once all of them are done, at the latest every kRoundLaunches.
  std::vector<Written> written;
  std::unique_ptr<KernelFile> broken;  // the file of a section whose reading failed
  SectionExtent extent;
  for (;;) {
    const bool from_waiting = !state_.waiting.empty();
    uint64_t id = 0;
    if (from_waiting) {
      id = state_.waiting.front().id;
    } else if (fresh_next_ < fresh_released_ && fresh_next_ < fresh_end) {
      ReleaseFresh(fresh_next_++);
      continue;
    } else if (fresh_next_ < fresh_end) {
      id = owner_.Fresh(fresh_next_).id;
    } else {
      break;
    }
    // A launch left out by the selection has its section read through and dropped, so that
    // the launches after it receive their own; no directory is made for it.
    std::unique_ptr<KernelFile> out;
    if (Selected(id)) {
      out = std::make_unique<KernelFile>(data_, Directory(id), log_, owner_.Compressor(),
                                         [this] { return owner_.Pool(); });
    }
    // The markers are found by reading, and a section's bytes are written as they are read.
    // Of a large section in a plain file, only the head is: the kernel copies the rest on a
    // copy worker while the reader goes on (a compressed file needs all the bytes). The hash
    // is taken of every byte read, the head's and the rest's.
    const bool copy = out != nullptr && out->copies() && !owner_.copy_pool_refused_;
    HeadSink head(out != nullptr ? out->sink() : nullptr, CopyPool::kMinBytes);
    SectionSink* const into = copy ? &head : out != nullptr ? out->sink() : nullptr;
    std::optional<HashingTee> tee;
    if (into != nullptr) {
      tee.emplace(into);
    }
    const SectionReader::Status status = reader.Next(tee ? &*tee : nullptr, &extent);
    bool handed = false;  // to a copy worker, which ends the file
    if (copy && status == SectionReader::Status::kSection && head.cut()) {
      SectionExtent tail = extent;
      tail.begin += CopyPool::kMinBytes;
      CopyPool* const pool = owner_.Copier();
      if (pool != nullptr) {
        pool->Copy(out.get(), source_.fd, tail, owner_.block_size_, copy_.allowed);
        handed = true;
      } else {
        out->Copy(source_.fd, tail, owner_.block_size_, &copy_);
      }
    }
    if (out && !handed) {
      out->End();
    }
    if (status == SectionReader::Status::kError) {
      broken = std::move(out);
      break;
    }
    if (from_waiting) {
      state_.waiting.pop_front();
    } else {
      ++fresh_next_;
    }
    ++account_.kernels;
    account_.sections += status == SectionReader::Status::kSection ? 1 : 0;
    written.push_back({id, extent, status == SectionReader::Status::kSection, std::move(out),
                       tee ? tee->value() : 0});
    if (written.size() >= kRoundLaunches) {
      ResolveAll(&written);
    }
  }
  if (!broken && last) {
    CountLeftOver(reader);
  }
  ResolveAll(&written);
  state_.offset = reader.position();
  if (broken != nullptr || reader.error() != 0) {
    if (broken != nullptr && broken->Succeeded()) {
      data_.RemoveKernelLog(broken->directory(), broken->name());
    }
    state_.unreadable = false;
    WaitAgain("Cannot read simulator log", reader.error());
    stopped_ = true;
    read_to_end_ = false;
    WaitFresh(fresh_end);
    state_.fingerprint = state_.offset != 0 && !state_.from_staging ? Fingerprint() : std::nullopt;
  }
}

// Sections beyond the last launch: counted, so that they are never emptied away silently.
void Splitter::LogPass::CountLeftOver(SectionReader& reader) {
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

void Splitter::LogPass::Resolve(Written& w) {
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

void Splitter::LogPass::Empty() {
  if (!read_to_end_ || !state_.kept.empty() || !state_.waiting.empty()) {
    return;
  }
  if (state_.from_staging) {
    return;  // all of its run handed out: the staging file goes when no log needs it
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
  state_.emptied = true;
  state_.unemptiable = false;
  account_.emptied = true;
}

}  // namespace vorkel::sections
