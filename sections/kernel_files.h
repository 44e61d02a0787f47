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
#ifndef VORKEL_SECTIONS_KERNEL_FILES_H_
#define VORKEL_SECTIONS_KERNEL_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "sections/section_reader.h"

namespace vorkel::sections {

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

// The kernel directories this process made and still writes into, by the name its launch
// asked for: the name the directory got (that one, or a displaced one, see
// layout::DisplacedDirectoryName) and its identity. A directory that stands at a launch's
// name but is not here was made by someone else (an earlier run, another process collecting
// into the same data directory, a user): it is never written into, so that no file of another
// launch is cut or replaced. It lives with the collection, across its collections, since a
// section kept for a later collection goes into the directory made for it before.
class KernelDirectories {
 public:
  struct Made {
    std::string name;  // directly in the data directory
    dev_t device = 0;
    ino_t inode = 0;
  };
  const Made* Find(const std::string& wanted) const;
  void Add(const std::string& wanted, Made made) { made_[wanted] = std::move(made); }
  // The launch is settled: nothing is written into its directory any more.
  void Forget(const std::string& wanted) { made_.erase(wanted); }
  // How many launches went to displaced directories: each of the first few is said in a
  // WARNING of its own, so that an --append to a large run does not fill the terminal.
  unsigned displaced = 0;

 private:
  std::map<std::string, Made> made_;
};

class DataDirectory {
 public:
  // Opens `path` (following a link there) for the life of the object; `shared_default` as
  // for utils::OpenDataDirectory. With `made`, a kernel directory is written only when this
  // process made it (see KernelDirectories); without, whatever directory stands at its name.
  DataDirectory(std::string path, bool shared_default, KernelDirectories* made = nullptr);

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
  // The kernel directory for a launch's `directory`, open: the one this process made for it,
  // made now when there is none. Invalid on failure, said in `failure`.
  detail::UniqueFd KernelDirectory(const std::string& directory, FileFailure* failure) const;
  // The name in the data directory that the launch's `directory` stands at.
  const std::string& MadeName(const std::string& directory) const;

  std::string path_;
  KernelDirectories* made_;
  detail::UniqueFd fd_;
  FileFailure failure_;
};

// Whether the kernel may copy a section from log to kernel log file (copy_file_range), for one
// log's sections: true until a pair of files is refused, after which the sections of that log
// are read and written.
struct KernelCopy {
  bool allowed = true;
  uint64_t copied = 0;     // bytes the kernel copied
  uint64_t fell_back = 0;  // bytes read and written because it refused
};

// A section's destination: one kernel log file. Counts what it was given and remembers the
// first write that failed.
class KernelLogSink final : public SectionSink {
 public:
  // `as_is`: Copy copies the bytes only, never adding a line feed (a log's staging file).
  explicit KernelLogSink(int fd, bool as_is = false) : fd_(fd), as_is_(as_is) {}
  bool Write(const char* data, size_t size) override;
  // Appends bytes [extent.begin, extent.end) of the file open at `from` (and the line feed the
  // extent lacks), copied by the kernel where `copy` allows it and both files let it (the log
  // is never read into this process then), read and written otherwise. A refusal (EXDEV,
  // EINVAL, ENOSYS, EOPNOTSUPP) clears copy->allowed and goes on by reading and writing; any
  // other failure is this file's, as a failed write is. False once the file has failed.
  bool Copy(int from, const SectionExtent& extent, size_t block_size, KernelCopy* copy);
  uint64_t bytes() const { return bytes_; }
  int error() const { return error_; }

 private:
  int fd_;
  bool as_is_;
  uint64_t bytes_ = 0;
  int error_ = 0;
};

// Passes the first `limit` bytes of a section on to `to` and counts the rest without writing
// them: a large section's head is written as it is read, and the kernel copies its tail.
class HeadSink final : public SectionSink {
 public:
  HeadSink(SectionSink* to, uint64_t limit) : to_(to), limit_(limit) {}
  bool Write(const char* data, size_t size) override;
  // Whether bytes were passed over: the section's tail from byte `limit` on is still to come.
  bool cut() const { return seen_ > limit_; }

 private:
  SectionSink* to_;
  uint64_t limit_;
  uint64_t seen_ = 0;
  bool ok_ = true;
};

class CompressingSink;
class CompressionPool;
class CompressedFile;

// One kernel log file being written with one section: plain, or one zstd frame (the file then
// takes the compressed suffix), compressed here by `zstd` or, for a large section, by a worker
// of the pool that `pool` gives (CompressedFile).
class KernelFile {
 public:
  KernelFile(const DataDirectory& data, const std::string& directory, const std::string& log_name,
             CompressingSink* zstd, std::function<CompressionPool*()> pool);
  ~KernelFile();
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  // False when the file could not be made; failure() tells why.
  bool open() const { return made_; }
  const FileFailure& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  const std::string& directory() const { return directory_; }

  // Where the section's bytes go; null when the file could not be made.
  SectionSink* sink();
  // Whether the section may be copied by Copy() rather than handed to sink(): a plain file;
  // a compressed one needs the bytes.
  bool copies() const { return made_ && compressed_ == nullptr; }
  // Gives the file bytes [extent.begin, extent.end) of the log open at `from`, as
  // KernelLogSink::Copy does. Only when copies().
  void Copy(int from, const SectionExtent& extent, size_t block_size, KernelCopy* copy) {
    plain_.Copy(from, extent, block_size, copy);
  }
  // No more bytes: the file is ended now, or, with a pool, handed to its worker.
  void End();
  // Whether all of the file reached the disk; with a pool, known once the pool has waited.
  // Otherwise the file is removed, so that no kernel log file holds part of a section, and
  // failure() tells why.
  bool Succeeded();

  uint64_t bytes() const { return bytes_; }    // of the section
  uint64_t stored() const { return stored_; }  // on disk

 private:
  const DataDirectory& data_;
  const std::string& directory_;
  std::string name_;
  bool made_ = false;
  detail::UniqueFd fd_;
  KernelLogSink plain_{-1};
  std::unique_ptr<CompressedFile> compressed_;  // null: written plain
  int error_ = 0;
  uint64_t bytes_ = 0;
  uint64_t stored_ = 0;
  FileFailure failure_;
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_KERNEL_FILES_H_
