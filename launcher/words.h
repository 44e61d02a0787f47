// Numbers in the launcher's sentences, with the noun or unit that suits them, as the checks,
// the text summary and the status line write them.
#ifndef VORKEL_LAUNCHER_WORDS_H_
#define VORKEL_LAUNCHER_WORDS_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorkel::launcher {

// "1 launch", "2 launches".
inline std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

inline std::string Bytes(uint64_t n) {
  return Count(n, "byte", "bytes");
}

inline std::string OneDecimal(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

// A size for reading at a glance: bytes below a KiB, else one decimal of the largest unit.
inline std::string Size(uint64_t n) {
  if (n < 1024) {
    return Bytes(n);
  }
  double value = static_cast<double>(n) / 1024;
  for (const char* unit : {"KiB", "MiB", "GiB"}) {
    if (value < 1024) {
      return OneDecimal(value, unit);
    }
    value /= 1024;
  }
  return OneDecimal(value, "TiB");
}

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_WORDS_H_
