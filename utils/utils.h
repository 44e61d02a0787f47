// File utilities: the device binary dump, reading a file back into a device binary
// descriptor, and asking the system's `file` utility whether an object is linked.
#ifndef VORKEL_UTILS_UTILS_H_
#define VORKEL_UTILS_UTILS_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/runtime_types.h"

namespace vorkel::utils {

// Writes the image that `binary` describes into `data_path` as "object_<N>.o", creating the
// data directory (one level) when it is missing, and returns the file's full path.
std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path);

// Writes `size` bytes at `data` to `path`, replacing a regular file already there.
void WriteFile(const std::filesystem::path& path, const void* data, uint64_t size);

// Loads a whole regular file into a new descriptor (release `data` with free() and the
// descriptor with delete), or returns null.
rtDevBinary_t* ReadBinary(const std::string& filename);

// Tells whether the system's `file` utility describes `filename` as linked.
bool IsObjectLinked(const std::string& filename);

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_UTILS_H_
