#include "utils/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "base/check.h"
#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"
#include "utils/data_directory.h"
#include "utils/shared_directory.h"

namespace vorkel::utils {

namespace fs = std::filesystem;

namespace {

// The last dump file number handed out in this process (constant-initialised).
std::atomic<uint64_t> last_file_number{0};

using ::vorkel::detail::JoinPath;
using ::vorkel::detail::UniqueFd;
using ::vorkel::detail::WriteAll;

[[noreturn]] void ThrowFileError(const char* what, const fs::path& path, int error_number) {
  throw fs::filesystem_error(what, path, std::error_code(error_number, std::generic_category()));
}

uint64_t ReadClockNanoseconds() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch still yields increasing numbers through NextFileNumber.
  return since_epoch.count() > 0 ? static_cast<uint64_t>(since_epoch.count()) : 0;
}

// Makes sure `data_dir` is a directory, creating it (one level, 0777 less the umask; the
// shared default in kSharedDirectoryMode) when it is not. Throws when it cannot be made.
// `data_path` is the same directory as the user gave it, for the lines that name it.
void EnsureDataDirectory(const std::string& data_dir, const std::string& data_path,
                         bool shared_default) {
  std::error_code ec;
  if (fs::is_directory(fs::status(data_dir, ec))) {
    return;
  }
  VORKEL_DEBUG("Data directory for the binary does not exist");
  // A directory made meanwhile by another dump counts as present: no error, not created.
  bool created = false;
  if (shared_default) {
    created = ::mkdir(data_dir.c_str(), kSharedDirectoryMode) == 0;
    ec = created || errno == EEXIST ? std::error_code()
                                    : std::error_code(errno, std::generic_category());
  } else {
    created = fs::create_directory(data_dir, ec);
  }
  if (ec) {
    // Kept for compatibility: the dump has always said this on standard output, outside the log.
    std::printf("File creation has failed: %d: %s\n", ec.value(), ec.message().c_str());
    throw fs::filesystem_error("cannot create the data directory", data_path, ec);
  }
  if (created) {
    VORKEL_DEBUG("Data directory for the binary was created in %s", data_path.c_str());
  }
}

// Writes all `size` bytes at `data` to `fd` and closes it: 0, or the error number of the write
// or the close that failed (the data reached the file only when the close after it succeeded).
int WriteAndClose(UniqueFd& fd, const void* data, uint64_t size) {
  int error = WriteAll(fd.get(), data, size);
  if (error == 0 && !fd.Close()) {
    error = errno;
  }
  fd.Reset();
  return error;
}

// Writes `size` bytes at `data` into `name` in the directory open at `dir`, never through a
// link: a regular file or a link already standing there is removed (a link itself, never what
// it points to), and the file is then made anew. `path` names it in errors.
void WriteFileAt(int dir, const std::string& name, const std::string& path, const void* data,
                 uint64_t size) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlinkat(dir, name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    ThrowFileError("cannot replace the file", path, errno);
  }
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    ThrowFileError("cannot open the file", path, errno);
  }
  const int write_error = WriteAndClose(fd, data, size);
  if (write_error == 0) {
    return;
  }
  // A partial dump is worse than none: the file this call made is removed again.
  unlinkat(dir, name.c_str(), 0);
  ThrowFileError("cannot write the file", path, write_error);
}

}  // namespace

std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path) {
  return detail::WriteBinaryFile(binary, data_path, data_path, false);
}

namespace detail {

std::string WriteBinaryFile(const rtDevBinary_t* binary, const std::string& data_path,
                            const std::string& data_dir, bool shared_default) {
  VORKEL_CHECK(binary != nullptr);
  VORKEL_CHECK(!data_path.empty());
  VORKEL_CHECK(!data_dir.empty());
  EnsureDataDirectory(data_dir, data_path, shared_default);
  const OpenedDirectory directory = OpenDataDirectory(data_dir, shared_default);
  if (!directory.fd) {
    ThrowFileError("cannot open the data directory", data_path, directory.error);
  }

  const uint64_t number = NextFileNumber(last_file_number, ReadClockNanoseconds());
  const std::string name = layout::BinaryFileName(number);
  const std::string full_path = JoinPath(data_path, name);
  WriteFileAt(directory.fd.get(), name, full_path, binary->data, binary->length);
  VORKEL_DEBUG("Binary file was written in %s", full_path.c_str());
  return full_path;
}

}  // namespace detail

void WriteFile(const fs::path& path, const void* data, uint64_t size) {
  VORKEL_CHECK(!path.empty());
  VORKEL_CHECK(data != nullptr);
  VORKEL_CHECK(size > 0);

  std::error_code ec;
  if (fs::is_regular_file(fs::status(path, ec))) {
    // Removing a symbolic link removes the link, never its target.
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("cannot replace the file", path, ec);
    }
  }
  // A type query that failed for another reason than a missing path leaves the open to
  // report it.

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    ThrowFileError("cannot open the file", path, errno);
  }
  struct stat st {};
  const bool regular_file = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);

  const int write_error = WriteAndClose(fd, data, size);
  if (write_error == 0) {
    return;
  }
  // A partial dump is worse than none: a regular file that this call created or cut is
  // removed again, anything else (a device, a pipe) is left alone.
  if (regular_file) {
    ::unlink(path.c_str());
  }
  ThrowFileError("cannot write the file", path, write_error);
}

rtDevBinary_t* ReadBinary(const std::string& filename) {
  VORKEL_CHECK(!filename.empty());

  std::error_code ec;
  if (!fs::is_regular_file(fs::status(filename, ec))) {
    VORKEL_WARNING("%s is not regular file", filename.c_str());
    return nullptr;
  }

  UniqueFd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error_number = errno;
    VORKEL_WARNING("%s cannot be opened: %s", filename.c_str(),
                   ::vorkel::detail::ErrorText(error_number).c_str());
    return nullptr;
  }
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    const int error_number = errno;
    VORKEL_WARNING("%s has no size: %s", filename.c_str(),
                   ::vorkel::detail::ErrorText(error_number).c_str());
    return nullptr;
  }
  // A descriptor never describes an empty image.
  if (end == 0) {
    VORKEL_WARNING("%s is empty", filename.c_str());
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(end);

  void* buffer = std::malloc(size);
  if (buffer == nullptr) {
    VORKEL_WARNING("No memory for the %llu bytes of %s", static_cast<unsigned long long>(size),
                   filename.c_str());
    return nullptr;
  }
  // One request normally reads everything; the loop only continues after a partial read.
  char* next = static_cast<char*>(buffer);
  uint64_t got = 0;
  int read_error = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), next + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<uint64_t>(n);
  }
  fd.Reset();
  if (read_error != 0) {
    VORKEL_WARNING("%s cannot be read: %s", filename.c_str(),
                   ::vorkel::detail::ErrorText(read_error).c_str());
    std::free(buffer);
    return nullptr;
  }
  // A file that delivers fewer bytes than its size (it shrank, or its size is only nominal)
  // would give a descriptor with bytes nobody wrote.
  if (got != size) {
    VORKEL_WARNING("%s delivered %llu of its %llu bytes", filename.c_str(),
                   static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
    std::free(buffer);
    return nullptr;
  }

  // The runtime's own leading bytes start as zero: nothing of the file belongs there.
  auto* binary = new (std::nothrow) rtDevBinary_t{};
  if (binary == nullptr) {
    VORKEL_WARNING("No memory for the descriptor of %s", filename.c_str());
    std::free(buffer);
    return nullptr;
  }
  binary->data = buffer;
  binary->length = size;
  return binary;
}

bool IsObjectLinked(const std::string& filename) {
  VORKEL_CHECK(!filename.empty());

  // Answered like ReadBinary's case: nothing is run for a name that is no regular file.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(filename, ec))) {
    VORKEL_WARNING("%s is not regular file", filename.c_str());
    return false;
  }

  const std::string command = "file -- " + filename;
  std::string output;
  int status = -1;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    // The utility gets the name as one operand after the end of options, straight from the
    // argument vector: no command interpreter ever sees it.
    char* const argv[] = {const_cast<char*>("file"), const_cast<char*>("--"),
                          const_cast<char*>(filename.c_str()), nullptr};

    // Its standard output is the pipe, its standard input is empty, its standard error is the
    // process's own; no other descriptor of the application reaches it. It starts with the
    // default signal dispositions and an empty signal mask, whatever the application set.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    const int spawn_error = ::posix_spawnp(&child, "file", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or the read below never sees the end.
    write_end.Reset();

    if (spawn_error == 0) {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        output.append(chunk, static_cast<size_t>(n));
      }
      read_end.Reset();
      int wait_status = 0;
      pid_t waited = 0;
      do {
        waited = ::waitpid(child, &wait_status, 0);
      } while (waited < 0 && errno == EINTR);
      // A child that cannot be waited for (the application ignores SIGCHLD) has no status.
      status = waited == child ? wait_status : -1;
    }
  }

  VORKEL_INFO("Run command <%s> with status %d", command.c_str(), status);
  return output.find("linked") != std::string::npos;
}

}  // namespace vorkel::utils
