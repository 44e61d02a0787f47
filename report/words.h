// Numbers and names in the launcher's sentences: counts with the noun that suits them, sizes and
// durations for reading at a glance, and names made safe to print, as the checks, the text
// summary, the status line, the page and the comparison of two runs all write them.
#ifndef VORKEL_REPORT_WORDS_H_
#define VORKEL_REPORT_WORDS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/printable.h"

namespace vorkel::launcher {

// "1 launch", "2 launches".
inline std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

inline std::string Bytes(uint64_t n) {
  return Count(n, "byte", "bytes");
}

// "12.3", and with a unit "12.3 MiB".
inline std::string OneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}
inline std::string OneDecimal(double value, const char* unit) {
  return OneDecimal(value) + " " + unit;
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

inline std::string Duration(int64_t ns) {
  if (ns < 1000 && ns > -1000) {
    return std::to_string(ns) + " ns";
  }
  const double value = static_cast<double>(ns);
  const double magnitude = value < 0 ? -value : value;
  return magnitude < 1e6   ? OneDecimal(value / 1e3, "us")
         : magnitude < 1e9 ? OneDecimal(value / 1e6, "ms")
                           : OneDecimal(value / 1e9, "s");
}

using utils::Printable;

// What stands for a kernel name where launches could not be named.
inline constexpr char kUnnamedLabel[] = "(unnamed)";

// A kernel name as the text, the page and the comparison show it: kUnnamedLabel for the
// launches that could not be named, "" for a kernel called "", any other made printable.
inline std::string KernelLabel(const std::string& kernel, bool unnamed) {
  return unnamed ? kUnnamedLabel : kernel.empty() ? "\"\"" : Printable(kernel);
}

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_WORDS_H_
