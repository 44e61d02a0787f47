// File utilities: the device binary dump, reading a file back into a device binary
// descriptor, and asking the system's `file` utility whether an object is linked.
#ifndef VORKEL_UTILS_UTILS_H_
#define VORKEL_UTILS_UTILS_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "device/runtime_types.h"

namespace vorkel::utils {

// Writes the image that `binary` describes into `data_path` as "object_<N>.o", creating the
// data directory (one level) when it is missing, and returns the file's full path.
// Throws std::filesystem::filesystem_error, naming the path and the system's reason, when the
// data directory cannot be created or the file cannot be written: a dump that did not happen
// is never reported as done.
std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path);

// Writes `size` bytes at `data` to `path`, replacing a regular file already there.
// Throws std::filesystem::filesystem_error when the file cannot be opened, written in full or
// closed.
void WriteFile(const std::filesystem::path& path, const void* data, uint64_t size);

// Loads a whole regular file into a new descriptor (release `data` with free() and the
// descriptor with delete), or returns null. The descriptor's leading runtime bytes are zero.
rtDevBinary_t* ReadBinary(const std::string& filename);

// Tells whether the system's `file` utility describes `filename` as linked.
bool IsObjectLinked(const std::string& filename);

namespace detail {

// WriteBinary into `data_dir`, the data directory that `data_path` named when the settings were
// read (the lines and the result name it as the user gave it), with `shared_default` when it is
// the default under the shared /tmp (see OpenDataDirectory).
std::string WriteBinaryFile(const rtDevBinary_t* binary, const std::string& data_path,
                            const std::string& data_dir, bool shared_default);

// Hands out the number of the next dump file from a clock `reading`: the reading itself when
// it is above every number handed out so far, otherwise the last number plus one. Numbers are
// strictly increasing within the process, so two dumps that read the same clock value never
// name the same file.
inline uint64_t NextFileNumber(std::atomic<uint64_t>& last, uint64_t reading) {
  uint64_t previous = last.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = reading > previous ? reading : previous + 1;
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
}

}  // namespace detail

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_UTILS_H_
