// Placing sections into the data directory: kernel directories and kernel log files, made and
// opened relative to the data directory and never through a symbolic link.
//
// The configured data directory may itself be a link (a user's own choice, followed once, when
// it is opened); nothing standing inside it is trusted, since others may be able to write
// there and kernel directory names are predictable: a link planted where a kernel directory or
// a kernel log file goes is left alone, and that kernel's section counts as one that cannot be
// placed.
//
// Internal to the library.
#ifndef VORKEL_COLLECTOR_KERNEL_FILES_H_
#define VORKEL_COLLECTOR_KERNEL_FILES_H_

#include <cstdint>
#include <string>

#include "collector/section_reader.h"
#include "utils/file_io.h"

namespace vorkel::collect {

// Why something could not be done, for a WARNING line: the path that failed, the system's
// reason and the error number behind it.
struct FileFailure {
  enum class Stage {
    kDataDirectory,    // the data directory could not be opened
    kMakeDirectory,    // the kernel directory could not be made
    kKernelDirectory,  // something stands at the kernel directory's path that is no directory
    kKernelLog,        // the kernel log file could not be made, or is no regular file
    kWrite,            // writing or closing the kernel log file failed
  };
  std::string path;
  std::string reason;
  int error = 0;
  Stage stage = Stage::kKernelLog;

  std::string Describe() const { return path + ": " + reason; }
};

class DataDirectory {
 public:
  // Opens `path` (following a link there) for the life of the object; `shared_default` as
  // for utils::OpenDataDirectory.
  DataDirectory(std::string path, bool shared_default);

  const std::string& path() const { return path_; }
  // False when the data directory could not be opened; failure() tells why.
  bool open() const { return static_cast<bool>(fd_); }
  const FileFailure& failure() const { return failure_; }

  // Opens the kernel log file `log_name` in kernel directory `directory` for writing, cut to
  // zero length, making the directory when nothing stands at its path. On failure returns an
  // invalid descriptor and says why in `failure`.
  detail::UniqueFd OpenKernelLog(const std::string& directory, const std::string& log_name,
                                 FileFailure* failure) const;

  // Removes a kernel log file that this collection made but could not complete, so that no
  // kernel file holds part of a section.
  void RemoveKernelLog(const std::string& directory, const std::string& log_name) const;

  std::string KernelLogPath(const std::string& directory, const std::string& log_name) const;

 private:
  std::string path_;
  detail::UniqueFd fd_;
  FileFailure failure_;
};

// A section's destination: one kernel log file. Counts what it was given and remembers the
// first write that failed.
class KernelLogSink final : public SectionSink {
 public:
  explicit KernelLogSink(int fd) : fd_(fd) {}
  bool Write(const char* data, size_t size) override;
  uint64_t bytes() const { return bytes_; }
  int error() const { return error_; }

 private:
  int fd_;
  uint64_t bytes_ = 0;
  int error_ = 0;
};

class CompressingSink;

// One kernel log file being written with one section: plain, or one zstd frame when `zstd` is
// given (the file then takes the compressed suffix).
class KernelFile {
 public:
  KernelFile(const DataDirectory& data, const std::string& directory, const std::string& log_name,
             CompressingSink* zstd);
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  // False when the file could not be made; failure() tells why.
  bool open() const { return static_cast<bool>(fd_); }
  const FileFailure& failure() const { return failure_; }
  const std::string& name() const { return name_; }

  SectionSink* sink();
  // Ends the file: true when all of it reached the disk. Otherwise the file is removed, so
  // that no kernel log file holds part of a section, and failure() tells why.
  bool Finish();

  uint64_t bytes() const;   // of the section
  uint64_t stored() const;  // on disk

 private:
  const DataDirectory& data_;
  const std::string& directory_;
  std::string name_;
  CompressingSink* zstd_;
  detail::UniqueFd fd_;
  KernelLogSink plain_{-1};
  FileFailure failure_;
};

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_KERNEL_FILES_H_
