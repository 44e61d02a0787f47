// Reading the launcher's JSON summaries and the collector's manifest in the tests, strictly: a
// document parses whole or not at all (no trailing commas, no raw control characters, only
// valid UTF-8, nothing after it), and a count reads only as an unsigned integer.
#ifndef VORKEL_TESTS_SUPPORT_READ_JSON_H_
#define VORKEL_TESTS_SUPPORT_READ_JSON_H_

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"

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

// The `key` text of each item of `array`, in order.
inline std::vector<std::string> Names(const Json& array, const char* key) {
  std::vector<std::string> names;
  for (const Json& item : array) {
    names.push_back(Text(item.at(key)));
  }
  return names;
}

// The kinds of a summary's warnings, in order.
inline std::vector<std::string> Kinds(const Json& summary) {
  return Names(summary.at("warnings"), "kind");
}

// The records of the manifest of the data directory `data`, one a line, each parsed as a
// whole document. What is wrong with it goes into `problems`, one line each: a manifest that
// is empty or whose last line is not whole, and a line that is not a JSON object with a
// "type" text (such a line is left out of the records).
inline std::vector<Json> ManifestRecords(const std::filesystem::path& data, std::string* problems) {
  std::vector<Json> records;
  const std::string text = ReadFile(data / layout::kManifestFileName);
  if (text.empty() || text.back() != '\n') {
    *problems += "the manifest is empty or its last line is not whole\n";
  }
  size_t number = 0;
  for (const std::string& line : SplitLines(text)) {
    ++number;
    std::string error;
    std::optional<Json> record = ParseJson(line, &error);
    if (!record || !record->is_object() || !record->contains(manifest::key::kType) ||
        !record->at("type").is_string()) {
      *problems += "manifest line " + std::to_string(number) + " is not a record: " + error + ": " +
                   (line.size() > 100 ? line.substr(0, 100) + "..." : line) + "\n";
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

// The manifest's records of one type, in the manifest's order; `problems` as above.
inline std::vector<Json> ManifestRecords(const std::filesystem::path& data, const std::string& type,
                                         std::string* problems) {
  std::vector<Json> records;
  for (Json& record : ManifestRecords(data, problems)) {
    if (record.at(manifest::key::kType) == type) {
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_READ_JSON_H_
