// Opening the data directory for work relative to it. Internal to the library.
#ifndef VORKEL_UTILS_DATA_DIRECTORY_H_
#define VORKEL_UTILS_DATA_DIRECTORY_H_

#include <string>

#include "base/file_io.h"

namespace vorkel::utils {

struct OpenedDirectory {
  ::vorkel::detail::UniqueFd fd;  // invalid when the directory cannot be used
  int error = 0;
  std::string reason;  // why, for a WARNING line
};

// Opens the data directory `path`, following a link there: a directory the user configured
// may be a link, and only what stands inside it goes untrusted.
//
// `shared_default` says that `path` is the default under the shared /tmp, which the user did
// not choose: it is then used only as utils::SharedDirectoryDistrust allows, and otherwise
// refused (EPERM), with a WARNING, said once, that tells why and how to choose another
// directory.
OpenedDirectory OpenDataDirectory(const std::string& path, bool shared_default);

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_DATA_DIRECTORY_H_
