// The per-kernel split of one simulator log, in this process: the split with small block
// sizes checked against a plain line-by-line split, and where the kernel directories go.
#include <cstddef>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sections/log_split.h"
#include "tests/support/child.h"
#include "tests/support/file_checks.h"

namespace fs = std::filesystem;
using vorkel::test::Kernels;
using vorkel::test::ReadFile;
using vorkel::test::ReferenceSplit;
using vorkel::test::TempDir;
using vorkel::test::WriteFile;

namespace {

// Every path below `root`, relative to it.
std::set<std::string> Tree(const fs::path& root) {
  // A set, because directory iteration comes in no specified order; paths relative to `root` let a
  // test write its expectation without the temporary directory's name.
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(fs::relative(entry.path(), root).string());
  }
  return entries;
}

// Each path separator in a kernel name becomes an underscore, and names that would mean the data
// directory itself or its parent ("", ".", "..") turn into underscores too. Dots elsewhere stay,
// as in "..._1".
TEST(SplitLogKernelDirectory, StaysDirectlyInTheDataDirectory) {
  const struct {
    const char* kernel;
    const char* directory;
  } cases[] = {
      {"../../x", ".._.._x"}, {"a/b", "a_b"}, {"/etc/x_0", "_etc_x_0"}, {".", "_"},
      {"..", "__"},           {"", "_"},      {"..._1", "..._1"},       {"add_7", "add_7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    // A fresh root for each case, so that the tree compared below holds one kernel's directory and
    // nothing from the case before.
    TempDir root;
    // Two levels below the root, so that "../../x" taken literally would end at root/x, still
    // inside the tree that is compared.
    const fs::path data = root / "outer" / "data";
    fs::create_directories(data);
    const fs::path log = root / "core0_ccu_log.dump";
    WriteFile(log, "trace\n+++++\n");

    EXPECT_TRUE(vorkel::sections::SplitLog(data.string(), log, {c.kernel}));

    const std::string directory = std::string("outer/data/") + c.directory;
    // The whole tree is compared, not just the expected file: a stray entry anywhere under the
    // root fails the case, and so does a directory that went elsewhere, as "/etc/x_0" would if
    // taken as an absolute path.
    EXPECT_EQ(Tree(root.path()),
              (std::set<std::string>{"core0_ccu_log.dump", "outer", "outer/data", directory,
                                     directory + "/core0_ccu_log.dump"}));
    EXPECT_EQ(ReadFile(root / directory / "core0_ccu_log.dump"), "trace\n+++++\n");
  }
}

// The block split against the line-by-line definition, with blocks small enough that markers,
// line feeds and long lines fall across block ends at every position.
class SplitLogTest : public testing::Test {
 protected:
  void Check(const std::string& log, size_t kernels, size_t block_size) {
    SCOPED_TRACE(testing::Message() << "block " << block_size << ", kernels " << kernels);
    WriteFile(log_, log);
    const std::vector<std::string> names = Kernels(kernels);
    // A failed ASSERT returns from this helper only; the callers' loops go on with the next block
    // size or kernel count.
    ASSERT_TRUE(vorkel::sections::SplitLog(data_.str(), log_, names, block_size));
    const std::vector<std::string> expected = ReferenceSplit(log, kernels);
    // data_ is not cleared between calls, so bytes of an earlier log left in one of these files
    // fail the comparison.
    for (size_t k = 0; k < kernels; ++k) {
      ASSERT_EQ(ReadFile(data_ / names[k] / log_.filename()), expected[k])
          << "kernel " << k << " of log\n"
          << testing::PrintToString(log);
    }
    EXPECT_EQ(ReadFile(log_), log) << "the split alone must not change the log";
  }

  // One kernel, one per section, one more than sections.
  void CheckAllCounts(const std::string& log, const std::vector<size_t>& block_sizes) {
    size_t sections = 1;
    // One more kernel than the log has bytes is more than it can have sections, so no piece holds
    // two marker lines. "abc\nxx+++++yy\ntail\n+++++\nrest\n" has two pieces with a marker, which
    // makes `sections` 3 and the counts tried 1, 3 and 4.
    for (const std::string& s : ReferenceSplit(log, log.size() + 1)) {
      sections += s.find("+++++") != std::string::npos ? 1 : 0;
    }
    for (size_t block_size : block_sizes) {
      for (size_t kernels : {size_t{1}, sections, sections + 1}) {
        Check(log, kernels, block_size);
      }
    }
  }

  TempDir data_;
  TempDir camodel_;
  // Declared after camodel_, since members are initialised in declaration order and this path is
  // built from that directory.
  const fs::path log_ = camodel_ / "core3_icache_log.dump";
};

TEST_F(SplitLogTest, MatchesTheLineByLineSplitAcrossBlockEnds) {
  const struct {
    const char* name;
    std::string log;
  } cases[] = {
      {"marker straddling two blocks", "abc\nxx+++++yy\ntail\n+++++\nrest\n"},
      {"line longer than a block",
       std::string(100, 'a') + "+++++" + std::string(50, 'b') + "\nc\n" + std::string(70, 'd')},
      {"line feed exactly at a block end", "abcdefg\n+++++\nhijklm\n+++++\n"},
      {"four plus signs on each side of a block end", "ab++++\n++++cd\n+++++\n"},
      {"plus signs across many blocks", std::string(23, '+') + "\n" + std::string(4, '+')},
      {"many short runs of plus signs",
       [] {
         std::string log;
         // Runs of one to four plus signs, ten in a line but never five together: a count carried
         // over the letters between them would find a false marker. Each line is 16 bytes, so with
         // blocks of 16 each of these line feeds ends a block.
         for (int i = 0; i < 100; ++i) {
           log += "a+b++c+++d++++e\n";
         }
         // The four plus signs before the line feed must not join the five after it; the last
         // marker line has no line feed.
         return log + "x+++++\n" + "y++++\n+++++z";
       }()},
      {"marker right after a marker line", "+++++\n+++++\n\n+++++\n"},
      {"no line feed at all", "only+++++one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks of 1 to 4 bytes can never hold a whole marker, while 4096 takes each of these logs in
    // one block.
    CheckAllCounts(c.log, {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 61, 4096});
  }
}

TEST_F(SplitLogTest, MatchesTheLineByLineSplitOnRandomLogs) {
  // Few distinct bytes, many of them '+', so that runs, markers and line ends crowd together.
  std::mt19937 random(20240611);
  const char alphabet[] = "+++++a\n\n\r";
  std::uniform_int_distribution<size_t> length(0, 90);
  // The bounds are inclusive: the array has nine characters and a terminating NUL, so the last
  // index picked is 8 and the NUL is left out.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  for (int i = 0; i < 150; ++i) {
    std::string log(length(random), ' ');
    for (char& c : log) {
      c = alphabet[pick(random)];
    }
    CheckAllCounts(log, {1, 3, 5, 7, 64});
  }
}

TEST_F(SplitLogTest, StreamsLinesLongerThanTheDefaultBlock) {
  const size_t block = vorkel::sections::kDefaultBlockSize;
  // The marker starts two bytes before the end of the third block, so two of its plus signs lie
  // there and three in the fourth. Its line runs on for another block of 'b', and the next line is
  // one byte longer than a block.
  const std::string log = std::string(3 * block - 2, 'a') + "+++" + "++" + std::string(block, 'b') +
                          "\n" + std::string(block + 1, 'c') + "\n+++++\n";
  // Three kernels for two closed sections, so the last one is left without any bytes of the log.
  Check(log, 3, block);
}

}  // namespace
