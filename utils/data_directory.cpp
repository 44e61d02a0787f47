#include "utils/data_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "collector/log.h"
#include "utils/data_layout.h"

namespace vorkel::utils {
namespace {

std::atomic<bool> untrusted_said{false};

// Why the shared default directory open at `fd` (or the link at `path`) is not the user's to
// use, or "" when it is.
std::string Untrusted(const std::string& path, int fd) {
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return "it is a symbolic link";
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return ::vorkel::detail::ErrorText(errno);
  }
  if (st.st_uid != geteuid()) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "other users may write it and it has no sticky bit";
  }
  return "";
}

}  // namespace

OpenedDirectory OpenDataDirectory(const std::string& path, bool shared_default) {
  OpenedDirectory opened;
  opened.fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.fd) {
    opened.error = errno;
    opened.reason = ::vorkel::detail::ErrorText(opened.error);
    return opened;
  }
  if (!shared_default) {
    return opened;
  }
  const std::string why = Untrusted(path, opened.fd.get());
  if (why.empty()) {
    return opened;
  }
  opened.fd.Reset();
  opened.error = EPERM;
  opened.reason = "the shared default data directory is not used: " + why;
  if (!untrusted_said.exchange(true)) {
    VORKEL_WARNING(
        "The data directory %s is not used: %s. Choose a directory of your own with %s "
        "(or vorkel-collect --data-path)",
        path.c_str(), why.c_str(), layout::kDataPathVariable);
  }
  return opened;
}

}  // namespace vorkel::utils
