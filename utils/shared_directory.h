// The one rule by which the default data directory under the shared /tmp is trusted: the
// collector and the launcher both apply it. Header-only, since the launcher does not link the
// library's code.
#ifndef VORKEL_UTILS_SHARED_DIRECTORY_H_
#define VORKEL_UTILS_SHARED_DIRECTORY_H_

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace vorkel::utils {

// The mode in which the collector and the launcher make the shared default directory
// themselves (less the umask, as ever): whatever the umask, others cannot write it, so it
// passes the rule below, which it would not when made 0777 under a umask of 0.
inline constexpr mode_t kSharedDirectoryMode = 0755;

// Why the shared default directory open at `fd` (its name `path`) is not the user's to use, or
// "" when it is. Any user may have made it first, so, like other programs that keep files in a
// shared place, it is used only when it is no link, belongs to the user and cannot be written
// by others without the sticky bit.
inline std::string SharedDirectoryDistrust(const char* path, int fd) {
  struct stat link {};
  if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    return "it is a symbolic link";
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return std::generic_category().message(errno);
  }
  if (st.st_uid != geteuid()) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "other users may write it and it has no sticky bit";
  }
  return "";
}

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_SHARED_DIRECTORY_H_
