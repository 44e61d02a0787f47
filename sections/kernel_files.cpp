#include "sections/kernel_files.h"

#include "base/log.h"
#include "contract/data_layout.h"
#include "sections/compression.h"
#include "sections/compression_pool.h"
#include "utils/data_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace vorkel::sections {
namespace {

using detail::JoinPath;
using detail::UniqueFd;

// Says why `name` in the directory open at `dir` could not be opened as what was wanted,
// naming a link or another kind of file for what it is.
std::string WhyNot(int dir, const std::string& name, int error, const char* wanted) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return detail::ErrorText(error) + " (a symbolic link stands where " + wanted +
             " belongs; it is left alone)";
    }
    if (error == ENOTDIR || error == EISDIR || error == ENXIO) {
      return detail::ErrorText(error) + " (something other than " + wanted +
             " stands there; it is left alone)";
    }
  }
  return detail::ErrorText(error);
}

}  // namespace

const KernelDirectories::Made* KernelDirectories::Find(const std::string& wanted) const {
  const auto it = made_.find(wanted);
  return it != made_.end() ? &it->second : nullptr;
}

DataDirectory::DataDirectory(std::string path, bool shared_default, KernelDirectories* made)
    : path_(std::move(path)), made_(made) {
  utils::OpenedDirectory opened = utils::OpenDataDirectory(path_, shared_default);
  fd_ = std::move(opened.fd);
  if (!fd_) {
    failure_ = {path_, opened.reason, opened.error, FileFailure::Stage::kDataDirectory};
  }
}

std::string DataDirectory::KernelLogPath(const std::string& directory,
                                         const std::string& log_name) const {
  return JoinPath(JoinPath(path_, MadeName(directory)), log_name);
}

const std::string& DataDirectory::MadeName(const std::string& directory) const {
  const KernelDirectories::Made* made = made_ != nullptr ? made_->Find(directory) : nullptr;
  return made != nullptr ? made->name : directory;
}

namespace {

// How many displaced names a launch tries before its section counts as one that cannot be
// placed: each taken one was made by a run of the same process id.
constexpr unsigned kDisplacedAttempts = 64;

// The displaced directories said one by one.
constexpr unsigned kDetailedDisplacedWarnings = 10;

}  // namespace

UniqueFd DataDirectory::KernelDirectory(const std::string& directory, FileFailure* failure) const {
  const auto open_directory = [&](const std::string& name) {
    return UniqueFd(
        openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  const auto cannot_open = [&](const std::string& name) {
    const int error = errno;
    *failure = {JoinPath(path_, name), WhyNot(fd_.get(), name, error, "a kernel directory"), error,
                FileFailure::Stage::kKernelDirectory};
    return UniqueFd();
  };
  if (made_ == nullptr) {
    // Whatever already stands at the directory's path is used when it is a directory; only a
    // missing one is made (one level, all permission bits less the file-creation mask).
    if (mkdirat(fd_.get(), directory.c_str(), 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      *failure = {JoinPath(path_, directory), detail::ErrorText(error), error,
                  FileFailure::Stage::kMakeDirectory};
      return UniqueFd();
    }
    UniqueFd dir = open_directory(directory);
    return dir ? std::move(dir) : cannot_open(directory);
  }
  struct stat st {};
  if (const KernelDirectories::Made* made = made_->Find(directory)) {
    UniqueFd dir = open_directory(made->name);
    if (!dir) {
      return cannot_open(made->name);
    }
    // An identity that could not be had when it was made is not held against it.
    const bool known = made->device != 0 || made->inode != 0;
    if (fstat(dir.get(), &st) != 0 ||
        (known && (st.st_dev != made->device || st.st_ino != made->inode))) {
      *failure = {JoinPath(path_, made->name),
                  "it was replaced by someone else since this process made it; it is left alone",
                  EEXIST, FileFailure::Stage::kKernelDirectory};
      return UniqueFd();
    }
    return dir;
  }
  // Made here and now, or not at all: mkdirat fails on any name that is taken, so a directory
  // that was there before is never mistaken for this launch's. Only a directory makes way for
  // a displaced one; anything else standing at the name is an obstacle, as it always was: the
  // section waits in its log for it to go.
  std::string name = directory;
  for (unsigned attempt = 0; mkdirat(fd_.get(), name.c_str(), 0777) != 0; ++attempt) {
    if (errno == EEXIST && attempt == 0 &&
        (fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return cannot_open(name);
    }
    if (errno != EEXIST || attempt == kDisplacedAttempts) {
      const int error = errno;
      *failure = {JoinPath(path_, name),
                  error == EEXIST ? "every name tried for it is taken" : detail::ErrorText(error),
                  error, FileFailure::Stage::kMakeDirectory};
      return UniqueFd();
    }
    name = layout::DisplacedDirectoryName(directory, static_cast<uint64_t>(getpid()), attempt);
  }
  // Remembered at once: a later collection that finds it must know it for this process's own,
  // also when it cannot be opened now (no descriptor free).
  if (fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    st = {};
  }
  made_->Add(directory, {name, st.st_dev, st.st_ino});
  if (name != directory && ++made_->displaced <= kDetailedDisplacedWarnings) {
    VORKEL_WARNING(
        "Kernel directory %s was not made by this process (an earlier run's, or another "
        "process's): it is left as it is, and the files of this launch go to %s%s",
        JoinPath(path_, directory).c_str(), JoinPath(path_, name).c_str(),
        made_->displaced == kDetailedDisplacedWarnings
            ? "; the launches after it whose directories are taken go beside them likewise, "
              "without a line each"
            : "");
  }
  return KernelDirectory(directory, failure);  // opened as every later time
}

UniqueFd DataDirectory::OpenKernelLog(const std::string& directory, const std::string& log_name,
                                      FileFailure* failure) const {
  if (!fd_) {
    *failure = failure_;
    return UniqueFd();
  }
  UniqueFd dir = KernelDirectory(directory, failure);
  if (!dir) {
    return UniqueFd();
  }
  // Not blocking on open: a pipe planted under the file's name must not stall the
  // application's synchronisation.
  UniqueFd file(openat(dir.get(), log_name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file) {
    const int error = errno;
    *failure = {KernelLogPath(directory, log_name),
                WhyNot(dir.get(), log_name, error, "a kernel log file"), error,
                FileFailure::Stage::kKernelLog};
    return UniqueFd();
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *failure = {KernelLogPath(directory, log_name),
                "something other than a kernel log file stands there; it is left alone", EEXIST,
                FileFailure::Stage::kKernelLog};
    return UniqueFd();
  }
  return file;
}

void DataDirectory::RemoveKernelLog(const std::string& directory,
                                    const std::string& log_name) const {
  if (!fd_) {
    return;
  }
  UniqueFd dir(openat(fd_.get(), MadeName(directory).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) {
    unlinkat(dir.get(), log_name.c_str(), 0);
  }
}

KernelFile::KernelFile(const DataDirectory& data, const std::string& directory,
                       const std::string& log_name, CompressingSink* zstd,
                       std::function<CompressionPool*()> pool)
    : data_(data),
      directory_(directory),
      name_(zstd != nullptr ? log_name + std::string(layout::kCompressedSuffix) : log_name) {
  fd_ = data.OpenKernelLog(directory, name_, &failure_);
  made_ = static_cast<bool>(fd_);
  if (!made_) {
    return;
  }
  if (zstd != nullptr) {
    compressed_ = std::make_unique<CompressedFile>(std::move(fd_), *zstd, std::move(pool));
  } else {
    plain_ = KernelLogSink(fd_.get());
  }
}

KernelFile::~KernelFile() = default;

SectionSink* KernelFile::sink() {
  if (!made_) {
    return nullptr;
  }
  return compressed_ != nullptr ? static_cast<SectionSink*>(compressed_.get()) : &plain_;
}

void KernelFile::End() {
  if (!made_) {
    return;
  }
  if (compressed_ != nullptr) {
    compressed_->End();
    return;
  }
  error_ = plain_.error();
  bytes_ = plain_.bytes();
  stored_ = plain_.bytes();
  if (!fd_.Close() && error_ == 0) {
    error_ = errno;
  }
}

bool KernelFile::Succeeded() {
  if (!made_) {
    return false;
  }
  if (compressed_ != nullptr) {
    error_ = compressed_->error();
    bytes_ = compressed_->bytes_in();
    stored_ = compressed_->bytes_out();
  }
  if (error_ == 0) {
    return true;
  }
  data_.RemoveKernelLog(directory_, name_);
  failure_ = {data_.KernelLogPath(directory_, name_), detail::ErrorText(error_), error_,
              FileFailure::Stage::kWrite};
  made_ = false;
  return false;
}

bool KernelLogSink::Copy(int from, const SectionExtent& extent, size_t block_size,
                         KernelCopy* copy) {
  uint64_t at = extent.begin;
  while (error_ == 0 && copy->allowed && at < extent.end) {
    // Nothing is copied at or past the file size limit, as nothing is written there.
    const uint64_t room = detail::RoomBeforeSizeLimit(fd_);
    if (room == 0) {
      error_ = EFBIG;
      break;
    }
    loff_t in = static_cast<loff_t>(at);
    const size_t chunk = static_cast<size_t>(std::min(room, extent.end - at));
    const auto kernel_copy = [&] { return copy_file_range(from, &in, fd_, nullptr, chunk, 0); };
    const ssize_t n = room == UINT64_MAX ? kernel_copy() : detail::UnderSizeLimit(kernel_copy);
    if (n > 0) {
      at += static_cast<uint64_t>(n);
      bytes_ += static_cast<uint64_t>(n);
      copy->copied += static_cast<uint64_t>(n);
    } else if (n == 0) {
      error_ = EIO;  // the log no longer holds what the reader found in it
    } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      copy->allowed = false;  // files on two file systems, or one that cannot: read and write
    } else if (errno != EINTR) {
      error_ = errno;
    }
  }
  if (error_ != 0) {
    return false;
  }
  if (at < extent.end) {
    // Adds the line feed itself, from the range's own last byte.
    const int read_error = CopyRange(from, at, extent.end, this, block_size, as_is_);
    copy->fell_back += extent.end - at;
    if (error_ == 0) {
      error_ = read_error;
    }
    return error_ == 0;
  }
  return as_is_ || !extent.line_feed_added || Write("\n", 1);
}

bool HeadSink::Write(const char* data, size_t size) {
  if (ok_ && seen_ < limit_) {
    ok_ = to_->Write(data, static_cast<size_t>(std::min<uint64_t>(size, limit_ - seen_)));
  }
  seen_ += size;
  // What failed is the destination's to tell; the reader reads on either way.
  return true;
}

bool KernelLogSink::Write(const char* data, size_t size) {
  if (error_ != 0) {
    return false;
  }
  error_ = detail::WriteAll(fd_, data, size);
  if (error_ == 0) {
    bytes_ += size;
  }
  return error_ == 0;
}

}  // namespace vorkel::sections
