// Numbers and names in the launcher's sentences: counts with the noun that suits them, sizes and
// durations for reading at a glance, and names made safe to print, as the checks, the text
// summary, the status line, the page and the comparison of two runs all write them.
#ifndef VORKEL_LAUNCHER_WORDS_H_
#define VORKEL_LAUNCHER_WORDS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// A name (kernel, directory, log file, path) as text for a terminal. Names come from the
// application, the device binaries and the file system: any byte but "/" and NUL can be in
// one, and a control byte or an escape sequence printed raw would move the cursor, recolour
// the screen or hide the rest of the line. So line feeds, tabs and returns show as \n, \t and
// \r, other control bytes and bytes that are not UTF-8 as \xNN, the C1 controls (which some
// terminals take for escape sequences) as \u0080..\u009f, and a backslash as \\ so that what
// is shown reads back one way only. Printable UTF-8 stays as it is.
inline std::string Printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(name.size());
  auto hex_byte = [&shown](unsigned char c) {
    shown += "\\x";
    shown += kHex[c >> 4];
    shown += kHex[c & 0xf];
  };
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex_byte(c);
    } else if (c < 0x80) {
      shown += static_cast<char>(c);
    } else {
      // One UTF-8 sequence: its length from the lead byte, then its continuation bytes, and
      // neither an overlong form, a surrogate nor beyond U+10FFFF.
      const size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                            : c >= 0xe0 && c <= 0xef ? 3
                            : c >= 0xf0 && c <= 0xf4 ? 4
                                                     : 0;
      uint32_t code = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
      bool valid = length != 0 && i + length <= name.size();
      for (size_t j = 1; valid && j < length; ++j) {
        const unsigned char next = static_cast<unsigned char>(name[i + j]);
        valid = (next & 0xc0) == 0x80;
        code = (code << 6) | (next & 0x3f);
      }
      valid = valid && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
              !(code >= 0xd800 && code <= 0xdfff) && code <= 0x10ffff;
      if (!valid) {
        hex_byte(c);
        ++i;
        continue;
      }
      if (code <= 0x9f) {
        shown += "\\u00";
        shown += kHex[code >> 4];
        shown += kHex[code & 0xf];
      } else {
        shown.append(name.substr(i, length));
      }
      i += length;
      continue;
    }
    ++i;
  }
  return shown;
}

// What stands for a kernel name where launches could not be named.
inline constexpr char kUnnamedLabel[] = "(unnamed)";

// A kernel name as the text, the page and the comparison show it: kUnnamedLabel for the
// launches that could not be named, "" for a kernel called "", any other made printable.
inline std::string KernelLabel(const std::string& kernel, bool unnamed) {
  return unnamed ? kUnnamedLabel : kernel.empty() ? "\"\"" : Printable(kernel);
}

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_WORDS_H_
