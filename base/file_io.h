// Small file helpers shared by the binary dump and the log split. Internal to the library.
#ifndef VORKEL_BASE_FILE_IO_H_
#define VORKEL_BASE_FILE_IO_H_

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace vorkel::detail {

// Owns one open file descriptor, so that no early return or exception leaks it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Takes `fd` in place of the descriptor held, which is closed without a look at the result.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }

  // Closes the descriptor now and tells whether that succeeded: written data is only known to
  // have reached the file when the close after it succeeded too. On Linux a close interrupted
  // by a signal has released the descriptor all the same, so it counts as done.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

// How many bytes a write to `fd` may still put where it goes before the process's file size
// limit (RLIMIT_FSIZE); UINT64_MAX when there is no limit or `fd` is no regular file. A write
// that starts at or past the limit is answered with SIGXFSZ, whose default action ends the
// process, so the collector stops its files before it. The limit is read anew every time:
// the program may change it.
inline uint64_t RoomBeforeSizeLimit(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    return UINT64_MAX;
  }
  // Appended writes go to the end of the file, the others to the descriptor's offset.
  const int flags = fcntl(fd, F_GETFL);
  const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    return 0;
  }
  const auto offset = static_cast<uint64_t>(at);
  return limit.rlim_cur > offset ? limit.rlim_cur - offset : 0;
}

// One call that writes (write(2), copy_file_range(2)) under a file size limit. Another process
// that appends to the same file may move its end past the limit between the look at the room
// and the write: the signal that the write then raises is held in this thread and taken back,
// so that the failure is only EFBIG. The program's own handling of the signal is never changed.
template <typename Write>
ssize_t UnderSizeLimit(const Write& write) {
  sigset_t xfsz;
  sigset_t old;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &xfsz, &old);
  sigset_t before;
  const bool pending_before = sigpending(&before) != 0 || sigismember(&before, SIGXFSZ) == 1;
  const ssize_t written = write();
  const int error = errno;
  if (written < 0 && error == EFBIG && !pending_before) {
    const timespec now{0, 0};
    while (sigtimedwait(&xfsz, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return written;
}

inline ssize_t WriteUnderSizeLimit(int fd, const void* data, size_t size) {
  return UnderSizeLimit([&] { return ::write(fd, data, size); });
}

// Writes all `size` bytes at `data`. One request normally does it; the loop only goes on
// after a partial write (a signal, more than the system takes at once, or a full file
// system). Nothing is written at or past the file size limit (RoomBeforeSizeLimit): what
// would reach it fails with EFBIG, as a full file system fails with ENOSPC. Returns 0, or the
// error number of the write that failed (EIO for one that wrote nothing and gave no reason);
// `written`, when given, receives how many bytes were written.
inline int WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr) {
  const char* next = static_cast<const char*>(data);
  size_t done = 0;
  int error = 0;
  while (done < size) {
    const uint64_t room = RoomBeforeSizeLimit(fd);
    if (room == 0) {
      error = EFBIG;
      break;
    }
    const size_t chunk = room < size - done ? static_cast<size_t>(room) : size - done;
    const ssize_t n = room == UINT64_MAX ? ::write(fd, next + done, chunk)
                                         : WriteUnderSizeLimit(fd, next + done, chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) {
    *written = done;
  }
  return error;
}

// The system's text for an error number, for WARNING lines.
inline std::string ErrorText(int error) {
  return std::generic_category().message(error);
}

// Joins two parts of a path with one "/", left out when one side already has it.
inline std::string JoinPath(const std::string& left, const std::string& right) {
  if ((!left.empty() && left.back() == '/') || (!right.empty() && right.front() == '/')) {
    return left + right;
  }
  return left + "/" + right;
}

}  // namespace vorkel::detail

#endif  // VORKEL_BASE_FILE_IO_H_
