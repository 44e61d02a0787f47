// Bounded formatting and copying used inside the collector.
//
// The collector lives inside someone else's process, so it defines none of the C library's
// bounded string functions itself: a definition exported under such a name could replace the
// host's own. These small helpers are internal to the library and are never exported.
#ifndef VORKEL_BASE_BOUNDED_STRING_H_
#define VORKEL_BASE_BOUNDED_STRING_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vorkel::detail {

// Formats at most `max_count` characters and a terminator into `dest`, which holds `dest_size`
// bytes. Returns the number of characters written, or -1 when the arguments are unusable or
// the text did not fit (the buffer then holds the truncated text).
__attribute__((format(printf, 4, 5))) inline int FormatBounded(char* dest, size_t dest_size,
                                                               size_t max_count, const char* format,
                                                               ...) {
  if (dest == nullptr || dest_size == 0 || format == nullptr) {
    return -1;
  }
  const size_t limit = (max_count < dest_size - 1 ? max_count : dest_size - 1) + 1;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(dest, limit, format, args);
  va_end(args);
  if (written < 0 || static_cast<size_t>(written) >= limit) {
    return -1;
  }
  return written;
}

// Copies `count` bytes into `dest` of `dest_size` bytes. Refuses (returns false, copies
// nothing) when the count does not fit or a pointer is null.
inline bool CopyBounded(void* dest, size_t dest_size, const void* src, size_t count) {
  if (dest == nullptr || src == nullptr || count > dest_size) {
    return false;
  }
  if (count != 0) {
    std::memcpy(dest, src, count);
  }
  return true;
}

}  // namespace vorkel::detail

#endif  // VORKEL_BASE_BOUNDED_STRING_H_
