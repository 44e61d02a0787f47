// Small file helpers shared by the binary dump and the log split. Internal to the library.
#ifndef VORKEL_UTILS_FILE_IO_H_
#define VORKEL_UTILS_FILE_IO_H_

#include <errno.h>
#include <unistd.h>

#include <cstddef>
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

// Writes all `size` bytes at `data`. One request normally does it; the loop only goes on
// after a partial write (a signal, or more than the system takes at once). Returns 0, or the
// error number of the write that failed (EIO for one that wrote nothing and gave no reason).
inline int WriteAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return written < 0 ? errno : EIO;
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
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

#endif  // VORKEL_UTILS_FILE_IO_H_
