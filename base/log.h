// The diagnostic log: one line format on standard error, filtered by one process-wide level.
//
// Every line is formatted whole and then written by one write to the stream, so the C
// library's stream lock keeps lines of different threads whole. The names in a line come from
// the application, the device binaries and the file system: the line is written made
// printable (utils::Printable), so that a control byte or an escape sequence in a kernel name
// can neither move the terminal's cursor nor end the line and fake one of its own. A line
// whose tag is above the level costs one relaxed load and one comparison: the clock is not
// read and nothing is formatted.
#ifndef VORKEL_BASE_LOG_H_
#define VORKEL_BASE_LOG_H_

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/bounded_string.h"
#include "base/file_io.h"
#include "base/printable.h"
#include "base/source_unit.h"

// The verbosity level: 0 until the collector is created, then as VORKEL_LOG_LEVEL says.
// Written once while the collector is built and read by every thread, hence atomic; no other
// data depends on it, so relaxed ordering suffices.
extern std::atomic<int32_t> vorkel_log_level;

namespace vorkel::log {

// A tag is written when the level is greater than its threshold.
constexpr int32_t kWarningThreshold = 0;
constexpr int32_t kInfoThreshold = 1;
constexpr int32_t kDebugThreshold = 2;

constexpr size_t kStampBufferSize = 255;

inline bool Enabled(int32_t threshold) {
  return vorkel_log_level.load(std::memory_order_relaxed) > threshold;
}

// Formats the local time of day of `now` as HH:MM:SS.mmm. Milliseconds are truncated, never
// rounded into the next second.
inline void FormatTimestamp(const timespec& now, char* buffer, size_t size) {
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  ::vorkel::detail::FormatBounded(buffer, size, size - 1, "%02d:%02d:%02d.%03ld", local.tm_hour,
                                  local.tm_min, local.tm_sec,
                                  static_cast<long>(now.tv_nsec / 1000000));
}

// Writes `line` to standard error, or nothing when standard error is a file that the file size
// limit holds and the line would pass it: the collector's own words must not end the program.
inline void WriteWhole(const char* line, size_t size) noexcept {
  if (::vorkel::detail::RoomBeforeSizeLimit(fileno(stderr)) >= size) {
    std::fwrite(line, 1, size, stderr);
  }
}

// Formats one line after `prefix` and writes it, made printable and ended by its line feed, in
// one write. Called from the entry points' error paths too, so it throws nothing: without the
// memory to make the line printable, the formatted text is written as it is.
[[gnu::format(printf, 2, 0)]] inline void WriteFormatted(const char* prefix, const char* format,
                                                         va_list args) noexcept {
  char text[1024];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  try {
    std::string line(prefix);
    if (static_cast<size_t>(length) < sizeof text) {
      line.append(text, static_cast<size_t>(length));
    } else {
      const size_t at = line.size();
      line.resize(at + static_cast<size_t>(length));
      std::vsnprintf(line.data() + at, static_cast<size_t>(length) + 1, format, again);
    }
    line = ::vorkel::utils::Printable(line);
    line += '\n';
    WriteWhole(line.data(), line.size());
  } catch (...) {
    std::fprintf(stderr, "%s%s\n", prefix, text);
  }
  va_end(again);
}

}  // namespace vorkel::log

// Reads the real-time clock and writes the stamp of the current line into the caller's buffer
// (each writing call has its own, so concurrent lines never share one).
inline void get_timestamp(char* buffer, size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  ::vorkel::log::FormatTimestamp(now, buffer, size);
}

namespace vorkel::log {

// One line of `tag` from line `line` of `unit`: "[<stamp>][COLLECTOR_<tag>][<unit>:<line>] "
// and the text. Out of line and cold: the call sites sit on the launch path, where a line
// above the level must cost the check alone, and the clock, the stamp's buffer and the
// formatting would otherwise be part of every entry point's own code and frame.
[[gnu::cold, gnu::noinline, gnu::format(printf, 4, 5)]] inline void WriteTagged(
    const char* tag, const char* unit, int line, const char* format, ...) noexcept {
  char stamp[kStampBufferSize];
  get_timestamp(stamp, sizeof stamp);
  char prefix[kStampBufferSize + 64];
  std::snprintf(prefix, sizeof prefix, "[%s][COLLECTOR_%s][%s:%d] ", stamp, tag, unit, line);
  va_list args;
  va_start(args, format);
  WriteFormatted(prefix, format, args);
  va_end(args);
}

}  // namespace vorkel::log

#define VORKEL_LOG_AT(threshold, tag, format, ...)                   \
  do {                                                               \
    if (::vorkel::log::Enabled(threshold)) {                         \
      ::vorkel::log::WriteTagged(tag, VORKEL_LOGGED_UNIT, __LINE__,  \
                                 format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                \
  } while (0)

#define VORKEL_WARNING(format, ...) \
  VORKEL_LOG_AT(::vorkel::log::kWarningThreshold, "WARNING", format __VA_OPT__(, ) __VA_ARGS__)
#define VORKEL_INFO(format, ...) \
  VORKEL_LOG_AT(::vorkel::log::kInfoThreshold, "INFO", format __VA_OPT__(, ) __VA_ARGS__)
#define VORKEL_DEBUG(format, ...) \
  VORKEL_LOG_AT(::vorkel::log::kDebugThreshold, "DEBUG", format __VA_OPT__(, ) __VA_ARGS__)

#endif  // VORKEL_BASE_LOG_H_
