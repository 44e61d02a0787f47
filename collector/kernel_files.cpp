/*
 * Opens kernel log files beneath one directory descriptor and carries each through writing,
 * closing and, on failure, removal. KernelFile opens its file through DataDirectory and then picks
 * one of three routes for the bytes: a pool task, the shared compressor or a plain sink. Callers
 * write to sink(), call End() once and then ask Succeeded(), with the pool's Wait() in between
 * when there is a pool. Errors are kept as numbers along the way and become a FileFailure where a
 * step is given up.
 */
#include "collector/kernel_files.h"

#include "collector/compression.h"
#include "collector/compression_pool.h"
#include "utils/data_directory.h"
#include "utils/data_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace vorkel::collect {
namespace {

using detail::JoinPath;
using detail::UniqueFd;

// Says why `name` in the directory open at `dir` could not be opened as what was wanted,
// naming a link or another kind of file for what it is.
std::string WhyNot(int dir, const std::string& name, int error, const char* wanted) {
  struct stat st {};
  // The link test comes first because opening a link with O_DIRECTORY and O_NOFOLLOW can fail with
  // ENOTDIR, which the next test would report less exactly.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return detail::ErrorText(error) + " (a symbolic link stands where " + wanted +
             " belongs; it is left alone)";
    }
    // For example, a directory under a log file's name gives EISDIR, and a pipe that nobody reads
    // gives ENXIO. Other errors keep the system's text alone.
    if (error == ENOTDIR || error == EISDIR || error == ENXIO) {
      return detail::ErrorText(error) + " (something other than " + wanted +
             " stands there; it is left alone)";
    }
  }
  return detail::ErrorText(error);
}

}  // namespace

DataDirectory::DataDirectory(std::string path, bool shared_default) : path_(std::move(path)) {
  utils::OpenedDirectory opened = utils::OpenDataDirectory(path_, shared_default);
  fd_ = std::move(opened.fd);
  if (!fd_) {
    failure_ = {path_, opened.reason, opened.error, FileFailure::Stage::kDataDirectory};
  }
}

std::string DataDirectory::KernelLogPath(const std::string& directory,
                                         const std::string& log_name) const {
  return JoinPath(JoinPath(path_, directory), log_name);
}

UniqueFd DataDirectory::OpenKernelLog(const std::string& directory, const std::string& log_name,
                                      FileFailure* failure) const {
  if (!fd_) {
    *failure = failure_;
    return UniqueFd();
  }
  // Whatever already stands at the directory's path is used when it is a directory; only a
  // missing one is made (one level, all permission bits less the file-creation mask).
  if (mkdirat(fd_.get(), directory.c_str(), 0777) != 0 && errno != EEXIST) {
    // Saved at once, since building the path and the message may change errno.
    const int error = errno;
    *failure = {JoinPath(path_, directory), detail::ErrorText(error), error,
                FileFailure::Stage::kMakeDirectory};
    return UniqueFd();
  }
  // Later steps work from this descriptor, so replacing the directory's name with a link after
  // this point cannot redirect the file.
  UniqueFd dir(
      openat(fd_.get(), directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    *failure = {JoinPath(path_, directory),
                WhyNot(fd_.get(), directory, error, "a kernel directory"), error,
                FileFailure::Stage::kKernelDirectory};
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
  // A pipe that has a reader, or a device, can be opened without an error, so the kind is checked
  // on the descriptor itself. EEXIST is reported because the open succeeded and left no error
  // number.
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
  UniqueFd dir(
      openat(fd_.get(), directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) {
    // Removes the name itself, not what a link there points to. The result is ignored: the caller
    // already has a failure to report.
    unlinkat(dir.get(), log_name.c_str(), 0);
  }
}

// A pool takes precedence over `zstd`, and either one adds the suffix to the name. The data
// directory and the `directory` string are kept by reference, so both must outlive this object.
KernelFile::KernelFile(const DataDirectory& data, const std::string& directory,
                       const std::string& log_name, CompressingSink* zstd, CompressionPool* pool)
    : data_(data),
      directory_(directory),
      name_(zstd != nullptr || pool != nullptr ? log_name + std::string(layout::kCompressedSuffix)
                                               : log_name),
      zstd_(pool != nullptr ? nullptr : zstd),
      pool_(pool) {
  fd_ = data.OpenKernelLog(directory, name_, &failure_);
  made_ = static_cast<bool>(fd_);
  if (!made_) {
    return;
  }
  if (pool_ != nullptr) {
    // The descriptor now belongs to the task and fd_ is empty, which is why made_, not fd_, tells
    // whether there is a file.
    task_ = pool_->Begin(std::move(fd_));
  } else if (zstd_ != nullptr) {
    // The sink borrows the descriptor and serves one file at a time, so End() must come before
    // another KernelFile starts on it.
    zstd_->Start(fd_.get());
  } else {
    plain_ = KernelLogSink(fd_.get());
  }
}

SectionSink* KernelFile::sink() {
  if (!made_) {
    return nullptr;
  }
  if (task_ != nullptr) {
    // task_ was stored from a Task pointer, so it must be cast back to exactly that type before it
    // converts to the SectionSink base.
    return static_cast<CompressionPool::Task*>(task_);
  }
  return zstd_ != nullptr ? static_cast<SectionSink*>(zstd_) : &plain_;
}

void KernelFile::End() {
  if (!made_) {
    return;
  }
  if (task_ != nullptr) {
    pool_->End(static_cast<CompressionPool::Task*>(task_));
    return;
  }
  // The compressor is shared from file to file: what it counted is taken now.
  error_ = zstd_ != nullptr ? zstd_->Finish() : plain_.error();
  bytes_ = zstd_ != nullptr ? zstd_->bytes_in() : plain_.bytes();
  stored_ = zstd_ != nullptr ? zstd_->bytes_out() : plain_.bytes();
  // Closing can report a write error that came late, but an earlier error is kept as the cause.
  if (!fd_.Close() && error_ == 0) {
    error_ = errno;
  }
}

bool KernelFile::Succeeded() {
  if (!made_) {
    return false;
  }
  if (task_ != nullptr) {
    // With a pool, bytes() and stored() stay 0 until this copy. The pool owns the task, so it must
    // still exist here; clearing task_ lets later calls use the copies.
    const auto* task = static_cast<CompressionPool::Task*>(task_);
    error_ = task->error();
    bytes_ = task->bytes_in();
    stored_ = task->bytes_out();
    task_ = nullptr;
  }
  if (error_ == 0) {
    return true;
  }
  data_.RemoveKernelLog(directory_, name_);
  failure_ = {data_.KernelLogPath(directory_, name_), detail::ErrorText(error_), error_,
              FileFailure::Stage::kWrite};
  // Makes open() false and keeps a second call from removing the file again.
  made_ = false;
  return false;
}

bool KernelLogSink::Write(const char* data, size_t size) {
  // The first error stays: later calls return false without writing, and bytes_ counts just the
  // calls that were written in full.
  if (error_ != 0) {
    return false;
  }
  error_ = detail::WriteAll(fd_, data, size);
  if (error_ == 0) {
    bytes_ += size;
  }
  return error_ == 0;
}

}  // namespace vorkel::collect
