// The summary read from data directories that the tests lay out by hand: names, launch order,
// each warning, what an earlier run left, and the JSON form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/format.h"
#include "launcher/scan.h"
#include "launcher/summary.h"
#include "tests/launcher/read_json.h"
#include "tests/support/child.h"

namespace vorkel::launcher {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kSection = "trace line\n+++++ end\n";

TEST(KernelDirectoryName, SplitsAtTheLastUnderscoreIntoNameAndCounter) {
  struct Case {
    const char* name;
    bool valid;
    const char* kernel;
    uint64_t counter;
  } cases[] = {
      {"add_custom_0", true, "add_custom", 0},
      {"matmul_17", true, "matmul", 17},
      {"add_custom_1_2", true, "add_custom_1", 2},       // a tiling-key kernel's own "_1"
      {"ns_op_4294967295", true, "ns_op", 4294967295u},  // the counter's largest value
      {"x_18446744073709551615", true, "x", 18446744073709551615u},
      {"x_18446744073709551616", false, "", 0},  // beyond any counter
      {"_5", true, "", 5},                       // a kernel named ""
      {"abc", false, "", 0},
      {"abc_", false, "", 0},
      {"abc_-1", false, "", 0},
      {"abc_+1", false, "", 0},
      {"abc_1x", false, "", 0},
      {"abc_ 1", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string kernel;
    uint64_t counter = 99;
    EXPECT_EQ(ParseKernelDirectory(c.name, &kernel, &counter), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(kernel, c.kernel) << c.name;
      EXPECT_EQ(counter, c.counter) << c.name;
    }
  }
}

// The marker is five plus signs anywhere in the last line. One final line feed closes that line
// and does not open an empty one, so "a\n+++++ end\n" would count, while in "+++++\n\n" the last
// line is the empty one after the marker. The long cases force a search backwards through the file
// to cross block edges.
TEST(EndsWithMarker, LooksAtTheLastLineOnlyHoweverLongItIs) {
  // 200 KiB is more than three blocks of 64 KiB, so neither the start of this line nor a marker
  // there can be seen in the last block alone.
  const std::string long_line(200 * 1024, 'x');
  // Filling a whole block moves the "++" that follows it to just before the last 64 KiB of the
  // file. The tail is "+++" and 65533 further bytes, exactly one block, so the five signs are
  // split two and three across the edge.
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
    // Each case goes to the same path and relies on WriteFile replacing what the case before left
    // there.
    const fs::path file = dir / "log";
    WriteFile(file, c.content);
    EXPECT_EQ(EndsWithMarker(file), std::optional<bool>(c.expected)) << c.name;
  }
  // A file that cannot be opened gives no answer at all, which is different from false: a caller
  // can tell a log without its marker from a log it could not read.
  EXPECT_EQ(EndsWithMarker(dir / "missing"), std::nullopt);
}

// A data directory and a simulator log directory, laid out by each test.
class SummaryTree : public ::testing::Test {
 protected:
  // Both directories exist before a test body starts, so a test that wants a missing or a wrong
  // path has to name another one under dir_, as the tests of a path never created and of a plain
  // file do.
  SummaryTree() {
    fs::create_directories(data_);
    fs::create_directories(camodel_);
  }

  // Just the name and the size of a dumped binary matter to these tests, so the content is one
  // filler byte repeated.
  void Binary(const std::string& name, size_t size) {
    WriteFile(data_ / name, std::string(size, '\x7f'));
  }
  // An empty list of files makes an empty directory, which counts as a kernel that got nothing.
  // Calling it again for a directory that exists rewrites the files listed and leaves the others
  // alone. It also recreates data_ if a test has removed it.
  void Kernel(const std::string& directory,
              const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(data_ / directory);
    for (const auto& [name, content] : files) {
      WriteFile(data_ / directory / name, content);
    }
  }
  // Without a snapshot or a program outcome the summary is made as a report on its own: it has no
  // earlier state to compare with, and no process id that says which run is meant.
  Summary Report() const { return Summarise(data_, camodel_, nullptr); }

  // The order of the summary is kept, so comparing the result checks the sorting as well as the
  // set of directories.
  static std::vector<std::string> Directories(const std::vector<KernelDirectory>& kernels) {
    std::vector<std::string> names;
    for (const KernelDirectory& k : kernels) {
      names.push_back(k.directory);
    }
    return names;
  }
  // The result points into `s`, so it holds only as long as that summary lives and must not be
  // taken from a temporary. It is null when the kind is absent, so tests check Kinds or the
  // pointer itself before they read a message or items.
  static const Warning* Find(const Summary& s, const std::string& kind) {
    for (const Warning& w : s.warnings) {
      if (w.kind == kind) {
        return &w;
      }
    }
    return nullptr;
  }
  // Comparing the whole list fixes the order of the warnings and shows that no further one was
  // raised, which looking for one kind with Find would not.
  static std::vector<std::string> Kinds(const Summary& s) {
    std::vector<std::string> kinds;
    for (const Warning& w : s.warnings) {
      kinds.push_back(w.kind);
    }
    return kinds;
  }

  // Members are initialised in the order they are declared, and data_ and camodel_ are built from
  // dir_. It has to stay first.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path camodel_ = dir_ / "camodel";
};

TEST_F(SummaryTree, BinariesInDumpOrderAndKernelsInLaunchOrder) {
  Binary("object_999.o", 3);
  Binary("object_1000.o", 5);  // later than 999 although it sorts first as text
  Binary("object_12.o", 1);
  Binary("object_x.o", 1);  // not a dump name
  Binary("notes.txt", 1);
  Kernel("matmul_10", {{"core0_instr_log.dump", kSection}});
  Kernel("add_custom_9", {{"core0_instr_log.dump", kSection}, {"core1_ccu_log.dump", kSection}});
  Kernel("add_custom_1_100", {{"core0_instr_log.dump", kSection}});
  Kernel("x_2", {{"core0_instr_log.dump", kSection}});
  fs::create_directories(data_ / "scratch");  // not a kernel directory
  WriteFile(data_ / "looks_5", "a file, not a directory");

  const Summary s = Report();
  std::vector<std::string> binaries;
  for (const FileEntry& b : s.binaries) {
    binaries.push_back(b.name);
  }
  EXPECT_EQ(binaries, (std::vector<std::string>{"object_12.o", "object_999.o", "object_1000.o"}));
  EXPECT_EQ(Directories(s.kernels),
            (std::vector<std::string>{"x_2", "add_custom_9", "matmul_10", "add_custom_1_100"}));
  const KernelDirectory& k = s.kernels[1];
  EXPECT_EQ(k.kernel, "add_custom");
  EXPECT_EQ(k.counter, 9u);
  ASSERT_EQ(k.files.size(), 2u);
  EXPECT_EQ(k.files[0].name, "core0_instr_log.dump");
  EXPECT_EQ(k.files[1].name, "core1_ccu_log.dump");
  EXPECT_EQ(k.size, 2 * kSection.size());
  EXPECT_TRUE(s.warnings.empty()) << FormatText(s);
}

TEST_F(SummaryTree, KernelsWithoutTracesAndCutTracesAreWarnedAbout) {
  Kernel("a_0", {{"core0_instr_log.dump", kSection}, {"core1_ccu_log.dump", kSection}});
  // Fewer sections than launches: the kernel whose section reached the end of the log has no
  // marker line, and the kernels after it have only empty files.
  Kernel("a_1", {{"core0_instr_log.dump", "partial\n"}, {"core1_ccu_log.dump", kSection}});
  Kernel("a_2", {{"core0_instr_log.dump", ""}, {"core1_ccu_log.dump", ""}});
  Kernel("a_3", {});

  const Summary s = Report();
  EXPECT_EQ(Kinds(s), (std::vector<std::string>{"empty_kernels", "unterminated_traces"}));
  EXPECT_EQ(Find(s, "empty_kernels")->items, (std::vector<std::string>{"a_2", "a_3"}));
  EXPECT_EQ(Find(s, "unterminated_traces")->items,
            (std::vector<std::string>{"a_1/core0_instr_log.dump"}));
  // Each message begins with the number of its items and the noun that suits it.
  EXPECT_EQ(Find(s, "empty_kernels")->message.rfind("2 kernels hold only empty", 0), 0u);
  EXPECT_EQ(Find(s, "unterminated_traces")->message.rfind("1 kernel log file does not", 0), 0u);
  const std::string text = FormatText(s);
  EXPECT_NE(text.find("a_2  2 log files, 0 bytes  (empty)"), std::string::npos) << text;
  EXPECT_NE(text.find("fewer traces than there were launches"), std::string::npos) << text;
}

TEST_F(SummaryTree, SimulatorLogsStillHoldingDataAreNamedWithTheirSizes) {
  Kernel("a_0", {{"core0_instr_log.dump", kSection}});
  WriteFile(camodel_ / "core0_instr_log.dump", "unsynchronised\n+++++\n");
  WriteFile(camodel_ / "core1_ccu_log.dump", "");              // collected: emptied
  WriteFile(camodel_ / "other_log.txt", "not a log");          // not the simulator's
  fs::create_directories(camodel_ / "core2_icache_log.dump");  // a directory

  const Summary s = Report();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"uncollected_logs"}));
  EXPECT_EQ(Find(s, "uncollected_logs")->items,
            (std::vector<std::string>{"core0_instr_log.dump (21 bytes)"}));
  EXPECT_EQ(Find(s, "uncollected_logs")->message.rfind("1 simulator log file still holds", 0), 0u);
  EXPECT_NE(FormatText(s).find("1 still holding data"), std::string::npos);
}

// One run numbers its launches across all kernels, so add_custom_0 and matmul_0 cannot both come
// from the same run. matmul_1 has counter 1 to itself and is not listed. With neither snapshot nor
// manifest, a repeated counter is the sign that runs were mixed.
TEST_F(SummaryTree, AReportAloneTakesSharedLaunchCountersForMoreThanOneRun) {
  Kernel("add_custom_0", {{"core0_instr_log.dump", kSection}});
  Kernel("matmul_0", {{"core0_instr_log.dump", kSection}});
  Kernel("matmul_1", {{"core0_instr_log.dump", kSection}});
  const Summary s = Report();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"shared_counters"}));
  EXPECT_EQ(Find(s, "shared_counters")->items,
            (std::vector<std::string>{"0: add_custom_0 matmul_0"}));
  EXPECT_NE(Find(s, "shared_counters")->message.find("more than one run"), std::string::npos);
}

// The summary sorts the directory into what changed since the snapshot and what did not. alpha_1
// and object_100.o are untouched and become earlier ones, of which the binary is merely counted.
// The log found at the start gets a warning of its own, though it has been emptied since.
TEST_F(SummaryTree, ASnapshotTellsWhatAnEarlierRunLeftFromWhatThisRunWrote) {
  Binary("object_100.o", 4);
  Kernel("alpha_0", {{"core0_instr_log.dump", kSection}});
  Kernel("alpha_1", {{"core0_instr_log.dump", kSection}});
  WriteFile(camodel_ / "core0_instr_log.dump", "left over\n");
  // The snapshot has to come after everything the earlier run left and before the first write of
  // this run, since the comparison has nothing else to go by.
  const Snapshot before = TakeSnapshot(data_, camodel_);

  // This run: alpha_0 rewritten with the very same content, a new kernel and a new binary.
  Kernel("alpha_0", {{"core0_instr_log.dump", kSection}});
  Kernel("beta_2", {{"core0_instr_log.dump", kSection}});
  Binary("object_200.o", 4);
  // The log is empty by the time of the summary, so it is not reported as uncollected, and the 10
  // bytes in the warning below can come from the snapshot only.
  WriteFile(camodel_ / "core0_instr_log.dump", "");

  const Summary s = Summarise(data_, camodel_, &before);
  EXPECT_EQ(Directories(s.kernels), (std::vector<std::string>{"alpha_0", "beta_2"}));
  EXPECT_EQ(Directories(s.earlier_kernels), (std::vector<std::string>{"alpha_1"}));
  ASSERT_EQ(s.binaries.size(), 1u);
  EXPECT_EQ(s.binaries[0].name, "object_200.o");
  EXPECT_EQ(s.earlier_binaries, 1u);
  EXPECT_EQ(Kinds(s), (std::vector<std::string>{"logs_before_start", "earlier_kernels"}));
  EXPECT_EQ(Find(s, "logs_before_start")->items,
            (std::vector<std::string>{"core0_instr_log.dump (10 bytes)"}));
  EXPECT_EQ(Find(s, "earlier_kernels")->items, (std::vector<std::string>{"alpha_1"}));
}

TEST_F(SummaryTree, NothingCollectedIsSaid) {
  // Taking a snapshot of a path that does not exist is allowed and stands for an empty start. That
  // is the normal case of a first run, where the data directory is created later.
  const Snapshot missing_before = TakeSnapshot(dir_ / "never", camodel_);
  const Summary missing = Summarise(dir_ / "never", camodel_, &missing_before);
  EXPECT_FALSE(missing.data_path_exists);
  EXPECT_EQ(Kinds(missing), (std::vector<std::string>{"nothing_collected"}));
  // The message tells a data directory that was never created from one that exists but gained
  // nothing, which is the second half of this test.
  EXPECT_NE(missing.warnings[0].message.find("never created"), std::string::npos);

  Binary("object_1.o", 1);
  // The binary is already there when the snapshot is taken and nothing is written afterwards, so
  // the run as such has collected nothing although the directory is not empty.
  const Snapshot before = TakeSnapshot(data_, camodel_);
  EXPECT_EQ(Kinds(Summarise(data_, camodel_, &before)),
            (std::vector<std::string>{"nothing_collected"}));
  EXPECT_TRUE(Report().warnings.empty());  // the same directory on its own holds a binary
}

TEST_F(SummaryTree, APathThatIsNotADirectoryIsReportedAndNothingFails) {
  WriteFile(dir_ / "file", "x");
  const Summary s = Summarise(dir_ / "file", dir_ / "file", nullptr);
  EXPECT_FALSE(s.data_path_exists);
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"unreadable"}));
  EXPECT_NE(s.warnings[0].items.at(0).find("not a directory"), std::string::npos);
}

TEST_F(SummaryTree, TextCutsLongListsShortAndJsonKeepsThemWhole) {
  for (int i = 0; i < 25; ++i) {
    Kernel("k_" + std::to_string(i), {{"core0_instr_log.dump", ""}});
  }
  const Summary s = Report();
  const std::string text = FormatText(s);
  EXPECT_NE(text.find("      k_19\n      ... and 5 more"), std::string::npos) << text;
  EXPECT_EQ(text.find("      k_20\n"), std::string::npos);
  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  EXPECT_EQ(json->at("warnings").at(0).at("items").size(), 25u);
}

// Each pair is the name on disk and the name a JSON reader gets back. Valid UTF-8 comes back byte
// for byte, control bytes included. A byte that can belong to no valid sequence becomes one
// U+FFFD, so the three bytes of the surrogate give three, while the valid beginning of a sequence
// that is cut short gives a single one for both its bytes.
TEST_F(SummaryTree, JsonCarriesAwkwardNamesExactly) {
  // Kernel names come from the application: any byte but "/" and NUL can reach a file name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"quote\"back\\slash_0", "quote\"back\\slash_0"},
      {"line\nfeed\ttab\rreturn_1", "line\nfeed\ttab\rreturn_1"},
      {"control\x01\x1f_2", "control\x01\x1f_2"},
      {"caf\xc3\xa9_\xe2\x82\xac_3", "caf\xc3\xa9_\xe2\x82\xac_3"},
      {"bad\xff\xc3_4", "bad\xef\xbf\xbd\xef\xbf\xbd_4"},  // not UTF-8: U+FFFD each
      {"overlong\xc0\xaf_5", "overlong\xef\xbf\xbd\xef\xbf\xbd_5"},
      {"surrogate\xed\xa0\x80_6", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd_6"},
      // A sequence cut short: one U+FFFD for all of it.
      {"cut\xe2\x82_7", "cut\xef\xbf\xbd_7"},
  };
  for (const auto& [name, shown] : names) {
    Kernel(name, {{"core0_instr_log.dump", kSection}});
  }
  const std::string document = FormatJson(Report());
  std::string error;
  const auto json = test::ParseJson(document, &error);
  ASSERT_TRUE(json) << error << "\n" << document;
  const test::Json& kernels = json->at("kernels");
  ASSERT_EQ(kernels.size(), names.size());
  // The counters at the ends of the names run from 0 to 7 in the order of the table, and kernels
  // are sorted by counter, so entry i of the JSON belongs to row i. The size was asserted above,
  // which keeps the indexing in range.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(test::Text(kernels.at(i).at("directory")), names[i].second);
    EXPECT_EQ(test::Unsigned(kernels.at(i).at("counter")), i);
  }

  // A parser other than the writer's own must accept it too, where one is at hand.
  if (access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  WriteFile(dir_ / "summary.json", document);
  test::ChildOptions check;
  // Python decodes the file strictly as UTF-8 and its json module refuses raw control characters
  // inside strings, so a stray byte or a missing escape ends the script with an error. The path is
  // passed as an argument and needs no quoting inside the script.
  check.argv = {"/usr/bin/python3", "-c",
                "import json, sys; d = json.load(open(sys.argv[1], encoding='utf-8')); "
                "print(len(d['kernels']))",
                (dir_ / "summary.json").string()};
  // The interpreter just reads a file here and is not a program to collect from, so it runs
  // without the preload.
  check.preload = false;
  const test::ChildResult r = test::RunChild(check);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, std::to_string(names.size()) + "\n");
}

}  // namespace
}  // namespace vorkel::launcher
