// A small, strict JSON reader for the tests: it checks that the launcher's documents are
// well-formed and lets a test walk them. Strict means: no trailing commas, no raw control
// characters in strings, only the escapes JSON defines, nothing after the document.
#ifndef VORKEL_TESTS_LAUNCHER_JSON_H_
#define VORKEL_TESTS_LAUNCHER_JSON_H_

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::test {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Json> array;
  std::map<std::string, Json> object;

  bool IsNull() const { return type == Type::kNull; }
  const Json& operator[](const std::string& key) const {
    auto it = object.find(key);
    if (type != Type::kObject || it == object.end()) {
      throw std::out_of_range("no member " + key);
    }
    return it->second;
  }
  const Json& operator[](size_t index) const { return array.at(index); }
  size_t size() const { return type == Type::kArray ? array.size() : object.size(); }
  uint64_t Unsigned() const {
    if (type != Type::kNumber || text.find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("not an unsigned number: " + text);
    }
    return std::stoull(text);
  }
};

// Parses a whole document; nullopt (and `error`) when it is not valid JSON.
std::optional<Json> ParseJson(std::string_view text, std::string* error);

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_LAUNCHER_JSON_H_
