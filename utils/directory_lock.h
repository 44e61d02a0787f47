// The lock that gives the simulator log directory to one collector: an exclusive flock on a
// descriptor of the directory itself, never waited for. It is held by the open descriptor, so
// it goes with the process that holds it, however that process ends, and leaves nothing in
// the directory. The collector takes it for its life; the launcher only looks whether another
// holds it before it starts a program.
//
// Header-only and free of the library's state, so that the launcher can use it without
// linking the collector.
#ifndef VORKEL_UTILS_DIRECTORY_LOCK_H_
#define VORKEL_UTILS_DIRECTORY_LOCK_H_

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string_view>

namespace vorkel::utils {

enum class DirectoryLock {
  kTaken,   // the descriptor holds it now
  kHeld,    // another open descriptor holds it: another process collects from the directory
  kFailed,  // the lock could not be asked for; errno says why
};

// Takes the lock with `fd`, a descriptor of the directory, without waiting.
inline DirectoryLock LockDirectory(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return DirectoryLock::kTaken;
  }
  return errno == EWOULDBLOCK ? DirectoryLock::kHeld : DirectoryLock::kFailed;
}

// The process that took the flock held on the file `st` describes, as the system lists it in
// /proc/locks; nothing when it is not listed there (no such file system, or the lock is gone).
inline std::optional<pid_t> DirectoryLockHolder(const struct stat& st) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) {
    return std::nullopt;
  }
  std::optional<pid_t> holder;
  char line[256];
  while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the
    // number, and is not the holder.
    char kind[16];
    char access[16];
    long pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    uintmax_t inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%ju", kind, access, &pid, &major_number,
                    &minor_number, &inode) == 6 &&
        std::string_view(kind) == "FLOCK" && major(st.st_dev) == major_number &&
        minor(st.st_dev) == minor_number && inode == static_cast<uintmax_t>(st.st_ino)) {
      holder = static_cast<pid_t>(pid);
    }
  }
  std::fclose(locks);
  return holder;
}

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_DIRECTORY_LOCK_H_
