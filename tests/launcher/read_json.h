// Reading the launcher's JSON summaries in the tests, strictly: a document parses whole or
// not at all (no trailing commas, no raw control characters, only valid UTF-8, nothing after
// it), and a count reads only as an unsigned integer.
#ifndef VORKEL_TESTS_LAUNCHER_READ_JSON_H_
#define VORKEL_TESTS_LAUNCHER_READ_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorkel::test {

using Json = nlohmann::json;

// Parses a whole document; nullopt (and `error`) when it is not valid JSON.
inline std::optional<Json> ParseJson(const std::string& text, std::string* error) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    *error = e.what();
    return std::nullopt;
  }
}

inline uint64_t Unsigned(const Json& value) {
  if (!value.is_number_unsigned()) {
    throw std::invalid_argument("not an unsigned number: " + value.dump());
  }
  return value.get<uint64_t>();
}

inline std::string Text(const Json& value) {
  return value.get<std::string>();
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_LAUNCHER_READ_JSON_H_
