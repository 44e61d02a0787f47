// Whether a kernel log file's last line is a marker line, however long the file and its lines.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "report/trace_file.h"
#include "tests/support/child.h"

namespace vorkel::launcher {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

TEST(EndsWithMarker, LooksAtTheLastLineOnlyHoweverLongItIs) {
  const std::string long_line(200 * 1024, 'x');
  const std::string block(64 * 1024, 'y');
  struct Case {
    std::string name;
    std::string content;
    bool expected;
  } cases[] = {
      {"marker last", "a\nb\n+++++ end\n", true},
      {"marker without final line feed", "a\n+++++", true},
      {"marker inside the line", "a\nx +++++ y\n", true},
      {"marker earlier", "+++++ end\nafter\n", false},
      {"four plus signs", "a\n++++\n", false},
      {"line feed alone", "\n", false},
      {"empty last line after marker", "+++++\n\n", false},
      {"long last line, marker at its start", "a\n+++++" + long_line + "\n", true},
      {"long last line, no marker", "a\n" + long_line + "\n", false},
      {"long last line, marker earlier", "+++++\n" + long_line, false},
      // The last block begins with "+++" and the one before ends with "++": the marker spans them.
      {"marker across blocks", "a\n" + block + "++" + "+++" + std::string(64 * 1024 - 3, 'z'),
       true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path file = dir / "log";
    WriteFile(file, c.content);
    EXPECT_EQ(EndsWithMarker(file), std::optional<bool>(c.expected)) << c.name;
  }
  EXPECT_EQ(EndsWithMarker(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vorkel::launcher
