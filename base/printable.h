// Names made safe to print on a terminal, as the launcher's text and the collector's
// diagnostic lines show them, and lists of names cut short. Header-only: the launcher does not link
// the library's code.
#ifndef VORKEL_BASE_PRINTABLE_H_
#define VORKEL_BASE_PRINTABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorkel::utils {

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

// The names a message gives of a long list: the first few, and how many there were, gathered
// one at a time without holding the others, so that a message about every kernel of a
// collection takes no memory for each of them.
class FirstNameList {
 public:
  static constexpr size_t kShown = 3;

  // Whether the next name is shown: when it is not, Count() stands for it and it need not be
  // made.
  bool full() const { return shown_.size() == kShown; }
  void Add(std::string name) {
    if (!full()) {
      shown_.push_back(std::move(name));
    }
    ++count_;
  }
  void Count() { ++count_; }
  // Adds the name `make()` returns, made only when it is shown.
  template <typename MakeName>
  void AddMade(MakeName&& make) {
    if (full()) {
      Count();
    } else {
      Add(make());
    }
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // "a, b, c and 4 more".
  std::string Text() const {
    std::string text;
    for (size_t i = 0; i < shown_.size(); ++i) {
      text += (i > 0 ? ", " : "") + shown_[i];
    }
    if (count_ > shown_.size()) {
      text += " and " + std::to_string(count_ - shown_.size()) + " more";
    }
    return text;
  }

 private:
  std::vector<std::string> shown_;
  size_t count_ = 0;
};

// The first few of `names`, and how many more there are: "a, b, c and 4 more".
inline std::string FirstNames(const std::vector<std::string>& names) {
  FirstNameList list;
  for (const std::string& name : names) {
    list.AddMade([&] { return name; });
  }
  return list.Text();
}

}  // namespace vorkel::utils

#endif  // VORKEL_BASE_PRINTABLE_H_
