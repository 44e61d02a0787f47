/*
 * Opens the data directory and returns either a descriptor to work from or an error number with
 * its text; the shared default must also pass a check once open.
 */
#include "utils/data_directory.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <system_error>

#include "base/log.h"
#include "contract/data_layout.h"
#include "utils/shared_directory.h"

namespace vorkel::utils {
namespace {

std::atomic<bool> untrusted_said{false};

}  // namespace

OpenedDirectory OpenDataDirectory(const std::string& path, bool shared_default) {
  OpenedDirectory opened;
  opened.fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.fd) {
    // Saved first, as building the text may change errno.
    opened.error = errno;
    opened.reason = ::vorkel::detail::ErrorText(opened.error);
    return opened;
  }
  if (!shared_default) {
    return opened;
  }
  // Checked after the open, so that fstat judges the very directory the caller will use, even if
  // the path is swapped meanwhile.
  const std::string why = SharedDirectoryDistrust(path.c_str(), opened.fd.get());
  if (why.empty()) {
    return opened;
  }
  opened.fd.Reset();
  opened.error = EPERM;
  opened.reason = "the shared default data directory is not used: " + why;
  // The exchange lets one thread log; later refusals still return the error and reason.
  if (!untrusted_said.exchange(true)) {
    VORKEL_WARNING(
        "The data directory %s is not used: %s. Choose a directory of your own with %s "
        "(or vorkel-collect --data-path)",
        path.c_str(), why.c_str(), layout::kDataPathVariable);
  }
  return opened;
}

}  // namespace vorkel::utils
