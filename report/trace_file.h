// Reading one kernel log file's trace back: whether its last line holds the marker that the
// simulator writes at the end of a complete trace, and for a file the collector compressed,
// the size of the trace it holds.
#ifndef VORKEL_REPORT_TRACE_FILE_H_
#define VORKEL_REPORT_TRACE_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorkel::launcher {

// True when the file's last line (a final line feed aside) holds the marker "+++++";
// nullopt when the file cannot be read.
std::optional<bool> EndsWithMarker(const std::filesystem::path& path);

// The trace that a compressed kernel log file holds: its size, and whether its last line
// holds the marker; nullopt when the file is no complete zstd frame or cannot be read.
struct CompressedTrace {
  uint64_t bytes = 0;
  bool ends_with_marker = false;
  uint64_t hash = 0;  // of the trace (utils::ContentHash), as the collector records it
};
std::optional<CompressedTrace> ReadCompressed(const std::filesystem::path& path);

// The hash (utils::ContentHash) of the file's content; nullopt when it cannot be read, or is no
// longer a regular file: whatever stands under the name now is never waited for.
std::optional<uint64_t> HashOfFile(const std::filesystem::path& path);

// The hash of the trace a kernel log file holds: its content, or for a compressed one what it
// decompresses to, as the collector hashed the section it wrote there; nullopt when it cannot
// be read (or is no complete zstd frame).
std::optional<uint64_t> HashOfTrace(const std::filesystem::path& path);

// True for the name of a compressed kernel log file.
bool IsCompressedName(const std::string& name);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_TRACE_FILE_H_
