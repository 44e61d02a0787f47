/*
 * Turns a JSON text into a tree of Json values by recursive descent over one shared cursor, at_.
 * ParseJson makes a Parser for each call; Document reads one value and then accepts nothing but
 * white space. Value picks its branch by the first character and calls itself for members and
 * elements, while String and Number expect the cursor to be on their first character already. A
 * mismatch throws from Fail with the current offset, and ParseJson turns that exception into
 * nullopt and a message.
 */
#include "tests/launcher/json.h"

namespace vorkel::test {

namespace {

// Holds a view of the text, not a copy, so the text must outlive the parser. The cursor is not
// reset, so one parser reads one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json Document() {
    Json value = Value();
    Space();
    // For "1 2" the value ends at offset 1, Space moves on to 2, and 2 is short of the size 3, so
    // this fails.
    if (at_ != text_.size()) {
      Fail("text after the document");
    }
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why + " at offset " + std::to_string(at_));
  }

  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Skips white space even when it then returns false, so a failed Take can still move the cursor.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void Expect(char c) {
    if (!Take(c)) {
      Fail(std::string("expected '") + c + "'");
    }
  }

  // Compares at the cursor itself, without skipping white space. Near the end substr returns a
  // shorter piece, which just compares unequal. No word boundary is checked: in "truex" the x is
  // left for the caller to reject.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) == word) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  Json Value() {
    Space();
    Json v;
    if (at_ >= text_.size()) {
      Fail("unexpected end");
    }
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      v.type = Json::Type::kObject;
      // The empty object is settled before the loop, which demands a member on each pass. That is
      // how {"a":1,} is refused: after the comma String finds '}' at offset 7.
      if (Take('}')) {
        return v;
      }
      do {
        // String does not skip white space itself, so the cursor must be put on the quote first.
        Space();
        const std::string key = String();
        Expect(':');
        // The value is read in full before emplace finds the key taken, so the offset in the
        // message is the end of the second value.
        if (!v.object.emplace(key, Value()).second) {
          Fail("duplicate member " + key);
        }
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++at_;
      v.type = Json::Type::kArray;
      // As for objects: in [1,] the comma leads to another Value, which takes ']' for a number and
      // fails.
      if (Take(']')) {
        return v;
      }
      do {
        v.array.push_back(Value());
      } while (Take(','));
      Expect(']');
    } else if (c == '"') {
      v.type = Json::Type::kString;
      v.text = String();
    } else if (Word("true")) {
      v.type = Json::Type::kBool;
      v.boolean = true;
    } else if (Word("false")) {
      v.type = Json::Type::kBool;
    } else if (Word("null")) {
      v.type = Json::Type::kNull;
    } else {
      // Whatever matched nothing above is tried as a number, so a stray letter is reported as "bad
      // number".
      v.type = Json::Type::kNumber;
      v.text = Number();
    }
    return v;
  }

  // Checks the grammar but converts nothing: the text is returned as written, so large or precise
  // numbers lose no digits here.
  std::string Number() {
    const size_t start = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        ++at_;
      }
      return at_ - from;
    };
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
    }
    const size_t integer_start = at_;
    const size_t integer = digits();
    // "0" passes with one digit, "01" fails for its leading zero, and a lone "-" fails with no
    // digits.
    if (integer == 0 || (integer > 1 && text_[integer_start] == '0')) {
      Fail("bad number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) {
        Fail("bad fraction");
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (digits() == 0) {
        Fail("bad exponent");
      }
    }
    return std::string(text_.substr(start, at_ - start));
  }

  // The length is checked once for all four digits, so the loop may index freely.
  uint32_t Hex4() {
    if (at_ + 4 > text_.size()) {
      Fail("short \\u escape");
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      value <<= 4;
      if (h >= '0' && h <= '9') {
        value |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        value |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return value;
  }

  // Writes one to four bytes by the size of the code: 0xe9 becomes 0xc3 0xa9.
  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  std::string String() {
    if (at_ >= text_.size() || text_[at_] != '"') {
      Fail("expected a string");
    }
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) {
        Fail("unterminated string");
      }
      const char c = text_[at_++];
      if (c == '"') {
        return out;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail("raw control character in a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) {
        Fail("unterminated escape");
      }
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = Hex4();
          if (code >= 0xd800 && code <= 0xdbff) {
            if (!Word("\\u")) {
              Fail("lone high surrogate");
            }
            const uint32_t low = Hex4();
            if (low < 0xdc00 || low > 0xdfff) {
              Fail("bad low surrogate");
            }
            // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          } else if (code >= 0xdc00 && code <= 0xdfff) {
            Fail("lone low surrogate");
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          Fail(std::string("bad escape \\") + e);
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Writes `error` on failure and leaves it alone on success; it must point to a string, as it is
// not checked for null.
std::optional<Json> ParseJson(std::string_view text, std::string* error) {
  try {
    return Parser(text).Document();
  } catch (const std::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

}  // namespace vorkel::test
