// Two data directories compared through the launcher, as a user runs `vorkel-collect --diff`,
// for the tests of the comparison and of what hostile directories do to it.
#ifndef VORKEL_TESTS_SUPPORT_COMPARE_RUNS_H_
#define VORKEL_TESTS_SUPPORT_COMPARE_RUNS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"

namespace vorkel::test {

// The comparison's status, text and JSON.
struct Compared {
  ChildResult result;
  Json json;
};

// Compares `a` with `b`, with `extra` options; a hang is not waited for long.
inline Compared Diff(const std::filesystem::path& a, const std::filesystem::path& b,
                     const std::vector<std::string>& extra = {}) {
  const TempDir dir;
  std::vector<std::string> args = {"--diff", a.string(), b.string(), "--json",
                                   (dir / "diff.json").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildOptions child;
  child.timeout_seconds = 20;
  Compared c{RunLauncher(args, {}, child), Json()};
  if (std::filesystem::exists(dir / "diff.json")) {
    std::string error;
    const std::optional<Json> json = ParseJson(ReadFile(dir / "diff.json"), &error);
    EXPECT_TRUE(json) << error;
    c.json = json.value_or(Json());
  }
  return c;
}

// The names of a list of the comparison's binaries.
inline std::vector<std::string> BinaryNames(const Json& list) {
  std::vector<std::string> names;
  for (const Json& b : list) {
    names.push_back(Text(b.at("name")));
  }
  return names;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_COMPARE_RUNS_H_
