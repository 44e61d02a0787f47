// The summary read from data directories that the tests lay out by hand: names, launch order,
// each warning, what an earlier run left, and the JSON form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "report/format.h"
#include "report/json_summary.h"
#include "report/scan.h"
#include "report/summary.h"
#include "report/words.h"
#include "tests/support/child.h"
#include "tests/support/manifest_records.h"
#include "tests/support/read_json.h"

namespace vorkel::launcher {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

using test::kSection;

// A data directory and a simulator log directory, laid out by each test.
class SummaryTree : public ::testing::Test {
 protected:
  // Both directories exist before a test's first line, so a test about a missing path has to name
  // another one, as dir_ / "never" does below.
  SummaryTree() {
    fs::create_directories(data_);
    fs::create_directories(camodel_);
  }

  // The content is filler: what the tests check of a dumped binary is its name, its size and how
  // many there are.
  void Binary(const std::string& name, size_t size) {
    WriteFile(data_ / name, std::string(size, '\x7f'));
  }
  // An empty list of files still makes the directory, which the summary then counts as a kernel
  // that got nothing. A second call for the same directory writes its files anew and leaves others
  // in place; the snapshot test relies on this to play a kernel collected again.
  void Kernel(const std::string& directory,
              const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(data_ / directory);
    for (const auto& [name, content] : files) {
      WriteFile(data_ / directory / name, content);
    }
  }
  // The null snapshot means there is no earlier state to compare with: whatever lies in the
  // directory is summarised. Tests that need a before and an after call Summarise themselves with
  // a snapshot.
  Summary Report() const { return Summarise(data_, camodel_, nullptr); }

  // The order of the summary is kept, so a comparison with this list checks the launch order as
  // well as which directories are there.
  static std::vector<std::string> Directories(const std::vector<KernelDirectory>& kernels) {
    std::vector<std::string> names;
    for (const KernelDirectory& k : kernels) {
      names.push_back(k.directory);
    }
    return names;
  }
  // The first warning of the kind, or null when there is none, so a test asserts that the warning
  // exists, by Kinds or by a null check, before it follows the pointer. The pointer leads into the
  // summary's own list and is good only while that summary lives.
  static const Warning* Find(const Summary& s, const std::string& kind) {
    for (const Warning& w : s.warnings) {
      if (w.kind == kind) {
        return &w;
      }
    }
    return nullptr;
  }
  // One entry per warning, in the summary's order. Comparing the whole list also proves that no
  // other warning was raised, which looking up a single kind with Find would not show.
  static std::vector<std::string> Kinds(const Summary& s) {
    std::vector<std::string> kinds;
    for (const Warning& w : s.warnings) {
      kinds.push_back(w.kind);
    }
    return kinds;
  }

  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path camodel_ = dir_ / "camodel";
};

// Both orders go by the number in the name and not by text. As text, object_1000.o would come
// before object_12.o and object_999.o, and add_custom_1_100 before x_2.
TEST_F(SummaryTree, BinariesInDumpOrderAndKernelsInLaunchOrder) {
  Binary("object_999.o", 3);
  Binary("object_1000.o", 5);  // later than 999 although it sorts first as text
  Binary("object_12.o", 1);
  Binary("object_x.o", 1);  // not a dump name
  Binary("notes.txt", 1);
  // The launch counter is what follows the last underscore, the kernel's name all that stands
  // before it. So add_custom_1_100 is launch 100 of add_custom_1, and comes after matmul_10, while
  // add_custom_9 is launch 9 of add_custom.
  Kernel("matmul_10", {{"core0_instr_log.dump", kSection}});
  Kernel("add_custom_9", {{"core0_instr_log.dump", kSection}, {"core1_ccu_log.dump", kSection}});
  Kernel("add_custom_1_100", {{"core0_instr_log.dump", kSection}});
  Kernel("x_2", {{"core0_instr_log.dump", kSection}});
  fs::create_directories(data_ / "scratch");  // not a kernel directory
  // The name has the form of a kernel directory, but it is a regular file: it must be neither
  // listed nor warned about, as the empty warning list at the end checks.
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
  // The size of a kernel directory is the sum over its files, here one section in each of two
  // logs.
  EXPECT_EQ(k.size, 2 * kSection.size());
  EXPECT_TRUE(s.warnings.empty()) << FormatText(s, TextStyle::kFull);
}

// Four kernels, from whole to absent: a_0 has both traces, a_1 one trace without its marker line,
// a_2 two empty files and a_3 no file. The first raises no warning, the second one about the file,
// the last two share one about the kernels.
TEST_F(SummaryTree, KernelsWithoutTracesAndCutTracesAreWarnedAbout) {
  Kernel("a_0", {{"core0_instr_log.dump", kSection}, {"core1_ccu_log.dump", kSection}});
  // Fewer sections than launches: the kernel whose section reached the end of the log has no
  // marker line, and the kernels after it have only empty files.
  Kernel("a_1", {{"core0_instr_log.dump", "partial\n"}, {"core1_ccu_log.dump", kSection}});
  Kernel("a_2", {{"core0_instr_log.dump", ""}, {"core1_ccu_log.dump", ""}});
  // A directory without files counts as empty just as a_2 with its two empty files does.
  Kernel("a_3", {});

  const Summary s = Report();
  EXPECT_EQ(Kinds(s), (std::vector<std::string>{"empty_kernels", "unterminated_traces"}));
  EXPECT_EQ(Find(s, "empty_kernels")->items, (std::vector<std::string>{"a_2", "a_3"}));
  EXPECT_EQ(Find(s, "unterminated_traces")->items,
            (std::vector<std::string>{"a_1/core0_instr_log.dump"}));
  // Each message begins with the number of its items and the noun that suits it.
  EXPECT_EQ(Find(s, "empty_kernels")->message.rfind("2 kernels hold only empty", 0), 0u);
  // A backward search that starts at position 0 can only match there, so a result of 0 means that
  // the message begins with these words. The count is 1, hence "file does"; the warning above has
  // two items and says "kernels hold".
  EXPECT_EQ(Find(s, "unterminated_traces")->message.rfind("1 kernel log file does not", 0), 0u);
  const std::string text = FormatText(s, TextStyle::kFull);
  EXPECT_NE(text.find("a_2  2 log files, 0 bytes  (empty)"), std::string::npos) << text;
  EXPECT_NE(text.find("fewer traces than there were launches"), std::string::npos) << text;
}

TEST_F(SummaryTree, SimulatorLogsStillHoldingDataAreNamedWithTheirSizes) {
  Kernel("a_0", {{"core0_instr_log.dump", kSection}});
  // 14 letters, a line end, five plus signs and another line end make the 21 bytes expected below.
  // The content ends with a marker line and is still reported: what counts is that the log holds
  // data, not whether its trace is whole.
  WriteFile(camodel_ / "core0_instr_log.dump", "unsynchronised\n+++++\n");
  WriteFile(camodel_ / "core1_ccu_log.dump", "");              // collected: emptied
  WriteFile(camodel_ / "other_log.txt", "not a log");          // not the simulator's
  fs::create_directories(camodel_ / "core2_icache_log.dump");  // a directory

  const Summary s = Report();
  // One kind and, below, one item: the emptied log, the file with a foreign name and the directory
  // named like a log are all passed over.
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"uncollected_logs"}));
  EXPECT_EQ(Find(s, "uncollected_logs")->items,
            (std::vector<std::string>{"core0_instr_log.dump (21 bytes)"}));
  EXPECT_EQ(Find(s, "uncollected_logs")->message.rfind("1 simulator log file still holds", 0), 0u);
  EXPECT_NE(FormatText(s, TextStyle::kFull).find("1 still holding data"), std::string::npos);
}

TEST_F(SummaryTree, AReportAloneTakesSharedLaunchCountersForMoreThanOneRun) {
  Kernel("add_custom_0", {{"core0_instr_log.dump", kSection}});
  Kernel("matmul_0", {{"core0_instr_log.dump", kSection}});
  Kernel("matmul_1", {{"core0_instr_log.dump", kSection}});
  // Counter 0 is held by two directories, add_custom_0 and matmul_0, and makes one item that names
  // both; counter 1 belongs to matmul_1 alone and is not mentioned. With no snapshot and no
  // manifest, the shared number is the only sign that runs were mixed.
  const Summary s = Report();
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"shared_counters"}));
  EXPECT_EQ(Find(s, "shared_counters")->items,
            (std::vector<std::string>{"0: add_custom_0 matmul_0"}));
  EXPECT_NE(Find(s, "shared_counters")->message.find("more than one run"), std::string::npos);
}

TEST_F(SummaryTree, ASnapshotTellsWhatAnEarlierRunLeftFromWhatThisRunWrote) {
  Binary("object_100.o", 4);
  Kernel("alpha_0", {{"core0_instr_log.dump", kSection}});
  Kernel("alpha_1", {{"core0_instr_log.dump", kSection}});
  WriteFile(camodel_ / "core0_instr_log.dump", "left over\n");
  // Taken after the leftovers are laid out and before this run's files are written; everything up
  // to here is what the earlier run left.
  const Snapshot before = TakeSnapshot(data_, camodel_);

  // This run: alpha_0 rewritten with the very same content, a new kernel and a new binary.
  Kernel("alpha_0", {{"core0_instr_log.dump", kSection}});
  Kernel("beta_2", {{"core0_instr_log.dump", kSection}});
  Binary("object_200.o", 4);
  // The log is empty by the time the summary is made, as after a collection. The 10 bytes that the
  // warning names ("left over" and its line end) can therefore only come from the snapshot.
  WriteFile(camodel_ / "core0_instr_log.dump", "");

  // alpha_0 holds the same bytes under the same name as before, yet belongs to this run because it
  // was written again. Comparing names, sizes or contents would put it with alpha_1, among the
  // earlier ones.
  const Summary s = Summarise(data_, camodel_, &before);
  EXPECT_EQ(Directories(s.kernels), (std::vector<std::string>{"alpha_0", "beta_2"}));
  EXPECT_EQ(Directories(s.earlier_kernels), (std::vector<std::string>{"alpha_1"}));
  ASSERT_EQ(s.binaries.size(), 1u);
  EXPECT_EQ(s.binaries[0].name, "object_200.o");
  // The earlier binary is only counted: it does not appear among the run's binaries, and there is
  // no warning about it below.
  EXPECT_EQ(s.earlier_binaries, 1u);
  EXPECT_EQ(Kinds(s), (std::vector<std::string>{"logs_before_start", "earlier_kernels"}));
  EXPECT_EQ(Find(s, "logs_before_start")->items,
            (std::vector<std::string>{"core0_instr_log.dump (10 bytes)"}));
  EXPECT_EQ(Find(s, "earlier_kernels")->items, (std::vector<std::string>{"alpha_1"}));
}

TEST_F(SummaryTree, NothingCollectedIsSaid) {
  // A snapshot of a directory that does not exist must work too: it is the usual state before a
  // first run, and here the directory is still missing afterwards.
  const Snapshot missing_before = TakeSnapshot(dir_ / "never", camodel_);
  const Summary missing = Summarise(dir_ / "never", camodel_, &missing_before);
  EXPECT_FALSE(missing.data_path_exists);
  EXPECT_EQ(Kinds(missing), (std::vector<std::string>{"nothing_collected"}));
  EXPECT_NE(missing.warnings[0].message.find("never created"), std::string::npos);

  Binary("object_1.o", 1);
  const Snapshot before = TakeSnapshot(data_, camodel_);
  // The binary was there before the snapshot, so this run added nothing, and the warning appears
  // although the data directory is not empty.
  EXPECT_EQ(Kinds(Summarise(data_, camodel_, &before)),
            (std::vector<std::string>{"nothing_collected"}));
  EXPECT_TRUE(Report().warnings.empty());  // the same directory on its own holds a binary
}

// A run without a record in the manifest that was asked for saw no call at all: the summary
// says nothing was intercepted rather than that the program registered nothing. Without a
// manifest the two cannot be told apart, and the summary says both.
TEST_F(SummaryTree, NothingInterceptedIsToldFromNothingRegistered) {
  const Snapshot before = TakeSnapshot(data_, camodel_);
  // The last argument says that a manifest was asked for. The data directory holds none, which is
  // the evidence that no call was seen, so only the one explanation may appear in the message.
  const Summary kept = Summarise(data_, camodel_, &before, nullptr, true);
  ASSERT_EQ(Kinds(kept), (std::vector<std::string>{"nothing_collected"}));
  EXPECT_NE(kept.warnings[0].message.find("nothing was intercepted"), std::string::npos);
  EXPECT_EQ(kept.warnings[0].message.find("the program registered no"), std::string::npos);
  // The same empty directories, but no manifest was asked for: its absence proves nothing, and the
  // message has to offer both explanations.
  const Summary without = Summarise(data_, camodel_, &before, nullptr, false);
  ASSERT_EQ(Kinds(without), (std::vector<std::string>{"nothing_collected"}));
  EXPECT_NE(without.warnings[0].message.find("the program registered no"), std::string::npos);
  EXPECT_NE(without.warnings[0].message.find("none of its calls reached the collector"),
            std::string::npos);
}

TEST_F(SummaryTree, APathThatIsNotADirectoryIsReportedAndNothingFails) {
  WriteFile(dir_ / "file", "x");
  // One regular file stands in for both directories. The data path counts as not existing,
  // although something is there, and each path gets a warning of its own, the simulator log's
  // first.
  const Summary s = Summarise(dir_ / "file", dir_ / "file", nullptr);
  EXPECT_FALSE(s.data_path_exists);
  ASSERT_EQ(Kinds(s), (std::vector<std::string>{"camodel_log_missing", "unreadable"}));
  EXPECT_NE(s.warnings[1].items.at(0).find("not a directory"), std::string::npos);
  EXPECT_EQ(s.camodel_log_problem, "not a directory");
}

TEST_F(SummaryTree, TextCutsLongListsShortAndJsonKeepsThemWhole) {
  const struct {
    int items;
    TextStyle style;
    int shown;  // the last one shown is k_<shown - 1>
  } cases[] = {
      {25, TextStyle::kFull, 20},
      {21, TextStyle::kFull, 21},  // one line to say that one more exists would save nothing
      {5, TextStyle::kCompact, 3},
      {4, TextStyle::kCompact, 4},
  };
  // A list is cut only if that saves more than one line. Compact, 5 items show 3 and "... and 2
  // more", while 4 items are shown whole; full, 25 items show 20 and "... and 5 more", while 21
  // are shown whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items");
    // Clears the directories of the case before; otherwise its k_ directories would add to this
    // one's count. Kernel makes the data directory again along with the first kernel.
    fs::remove_all(data_);
    for (int i = 0; i < c.items; ++i) {
      // Each log is empty, so all the kernels become items of one warning, whose list is the one
      // being cut.
      Kernel("k_" + std::to_string(i), {{"core0_instr_log.dump", ""}});
    }
    const Summary s = Report();
    const std::string text = FormatText(s, c.style);
    // The six spaces and the line end matter: they pick the item line of the warning, and they
    // keep k_2 from matching inside k_20.
    const std::string last = "      k_" + std::to_string(c.shown - 1) + "\n";
    const size_t at = text.find(last);
    ASSERT_NE(at, std::string::npos) << text;
    // The first item left out must have no line of its own: for 25 items in the full style, k_19
    // is the last one shown and k_20 is missing.
    EXPECT_EQ(text.find("      k_" + std::to_string(c.shown) + "\n"), std::string::npos) << text;
    const std::string after = text.substr(at + last.size());
    if (c.shown < c.items) {
      EXPECT_EQ(after.rfind("      ... and " + std::to_string(c.items - c.shown) + " more", 0), 0u)
          << text;
    } else {
      EXPECT_EQ(after.find("... and"), std::string::npos) << text;
    }
    std::string error;
    const auto json = test::ParseJson(FormatJson(s), &error);
    ASSERT_TRUE(json) << error;
    // The JSON form has the whole list whatever the style of the text: 25 items here where the
    // text shows 20.
    EXPECT_EQ(json->at("warnings").at(0).at("items").size(), static_cast<size_t>(c.items));
  }
}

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
  // Each name ends in its own index, 0 to 7. The suffix becomes the launch counter, so the kernels
  // come back in the order of this list and can be compared with it by position.
  for (const auto& [name, shown] : names) {
    Kernel(name, {{"core0_instr_log.dump", kSection}});
  }
  const std::string document = FormatJson(Report());
  std::string error;
  const auto json = test::ParseJson(document, &error);
  ASSERT_TRUE(json) << error << "\n" << document;
  const test::Json& kernels = json->at("kernels");
  ASSERT_EQ(kernels.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The second string of each pair is what a JSON reader must get back. The two bytes of the
    // overlong form become two replacement characters, the three of the surrogate three, whereas
    // the two bytes of the sequence cut short become one.
    EXPECT_EQ(test::Text(kernels.at(i).at("directory")), names[i].second);
    EXPECT_EQ(test::Unsigned(kernels.at(i).at("counter")), i);
  }

  // A parser other than the writer's own must accept it too, where one is at hand.
  if (access("/usr/bin/python3", X_OK) != 0) {
    // Reached only after the checks above have run with the test's own parser, so a machine
    // without python3 loses the second opinion and nothing else.
    GTEST_SKIP() << "python3 is not installed";
  }
  // The very bytes checked above go to the file. Python opens it as UTF-8 and would fail on an
  // invalid byte, so its exit code covers the encoding as well as the JSON syntax; the number it
  // prints must be the eight kernels.
  WriteFile(dir_ / "summary.json", document);
  test::ChildOptions check;
  check.argv = {"/usr/bin/python3", "-c",
                "import json, sys; d = json.load(open(sys.argv[1], encoding='utf-8')); "
                "print(len(d['kernels']))",
                (dir_ / "summary.json").string()};
  check.preload = false;
  const test::ChildResult r = test::RunChild(check);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, std::to_string(names.size()) + "\n");
}

TEST_F(SummaryTree, TheTextShowsControlBytesInNamesEscapedAndTheJsonKeepsThemExact) {
  const std::string red = "esc\x1b[31mred_0";
  const std::string lines = "line\nfeed\ttab_1";
  // U+009B, a control character that UTF-8 writes as two bytes, both above 0x7f. A check of single
  // bytes for control values does not notice it, which is why the loop below searches for the pair
  // separately.
  const std::string c1 = "c1\xc2\x9b_2";
  const std::string cafe = "caf\xc3\xa9_3";
  const std::string log = "core0\x07_instr_log.dump";
  // The control byte stands in the file's name as well as in the directory's, so the warning has
  // to escape both parts of its item.
  Kernel(red, {{log, "cut short"}});  // unterminated: its file is named in a warning
  Kernel(lines, {{"core0_instr_log.dump", kSection}});
  Kernel(c1, {});  // empty: named in a warning
  Kernel(cafe, {{"core0_instr_log.dump", kSection}});
  const Summary s = Report();
  for (const TextStyle style : {TextStyle::kCompact, TextStyle::kFull}) {
    const std::string text = FormatText(s, style);
    for (const char c : text) {
      const unsigned char byte = static_cast<unsigned char>(c);
      // Line ends are let through because the text is made of lines. That the line end inside a
      // kernel's name is escaped is checked by the first of the expected lines further down.
      ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << int(byte) << " in\n" << text;
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    EXPECT_NE(text.find("esc\\x1b[31mred"), std::string::npos) << text;
    EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos) << text;  // printable UTF-8 stays
  }
  const std::string compact = FormatText(s, TextStyle::kCompact);
  for (const char* line :
       {"    line\\nfeed\\ttab  1 launch  1 collected",
        "      esc\\x1b[31mred_0/core0\\x07_instr_log.dump\n", "      c1\\u009b_2\n"}) {
    EXPECT_NE(compact.find(line), std::string::npos) << line << "\nin:\n" << compact;
  }
  EXPECT_NE(FormatText(s, TextStyle::kFull).find("      core0\\x07_instr_log.dump  "),
            std::string::npos);

  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  std::vector<std::string> directories;
  for (const test::Json& k : json->at("kernels")) {
    directories.push_back(test::Text(k.at("directory")));
  }
  // Read back from the JSON, the names have their original bytes again: the escaping belongs to
  // the text form, and a tool reading the JSON can use them as paths.
  EXPECT_EQ(directories, (std::vector<std::string>{red, lines, c1, cafe}));
  EXPECT_EQ(test::Text(json->at("kernels").at(0).at("files").at(0).at("name")), log);
}

TEST_F(SummaryTree, AKernelNamedEmptyIsCountedApartFromTheLaunchesThatHaveNoName) {
  // The name before the last underscore is empty, which is still a name. It must not be merged
  // with the launch below that has none.
  Kernel("_5", {{"core0_instr_log.dump", kSection}});  // the kernel "", launch 5
  Kernel("_7", {{"core0_instr_log.dump", kSection}, {"core1_ccu_log.dump", kSection}});
  Kernel("alpha_6", {{"core0_instr_log.dump", kSection}});
  Kernel("unnamed-launch-0", {{"core0_instr_log.dump", kSection}});
  const Summary s = Report();
  // Three groups: "" with two launches comes first as the most launched, then alpha, then the
  // unnamed launch. Taking "" for unnamed would leave two.
  ASSERT_EQ(s.by_kernel.size(), 3u);
  EXPECT_EQ(s.by_kernel[0].name, "");
  EXPECT_FALSE(s.by_kernel[0].unnamed);
  EXPECT_EQ(s.by_kernel[0].launches, 2u);
  // _5 holds one section and _7 two, three in all. The largest is that of a launch and not of a
  // file: _7 with its two sections together.
  EXPECT_EQ(s.by_kernel[0].bytes, 3 * kSection.size());
  EXPECT_EQ(s.by_kernel[0].largest, 2 * kSection.size());
  EXPECT_TRUE(s.by_kernel[2].unnamed);
  EXPECT_EQ(s.totals.unnamed, 1u);
  const std::string text = FormatText(s, TextStyle::kCompact);
  for (const char* line : {"  kernel names: 3\n", "\n    \"\"         2 launches  2 collected  ",
                           "\n    alpha      1 launch    1 collected  ",
                           "\n    (unnamed)  1 launch    1 collected  "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_NE(FormatText(s, TextStyle::kFull).find("\n    _5 "), std::string::npos);
  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  const test::Json& names = json->at("kernel_names");
  // In JSON the two cases differ by type, an empty string against null, where the text writes ""
  // in quotes and (unnamed).
  EXPECT_EQ(names.at(0).at("kernel"), "");          // a name, empty
  EXPECT_TRUE(names.at(2).at("kernel").is_null());  // no name
  EXPECT_EQ(test::Unsigned(names.at(0).at("largest")), 2 * kSection.size());
  EXPECT_EQ(json->at("kernels").at(0).at("kernel"), "");
  EXPECT_EQ(test::Unsigned(json->at("kernels").at(0).at("counter")), 5u);
}

// ---- Summaries made from the collector's manifest, laid out by hand as the collector writes it.

using test::Json;

using test::BinaryLine;
using test::CollectionLine;
using test::EndLine;
using test::KernelLine;
using test::kLog0;
using test::kLog1;
using test::Lines;
using test::ManifestFile;
using test::RunLine;
using test::SyncLine;
using test::Written;

// Counts line ends, so a last line without one is not included.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Adds a manifest to the data directory, so that a test can make records and directories agree or
// differ: Append writes the records, OnDisk the directories they speak of. Without a call of
// Append there is no manifest. A test that clears data_ between its cases must create it again
// before Append, which makes the file but not its directory.
class ManifestTree : public SummaryTree {
 protected:
  fs::path manifest_ = data_ / "launches.jsonl";

  // The kernel directory of a record, on disk as the collector leaves it.
  void OnDisk(const std::string& dir, const std::vector<ManifestFile>& files) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const ManifestFile& f : files) {
      // A dropped file was not placed in the kernel's directory, so it exists in the record only.
      // If all of a kernel's files were dropped, its directory is made and stays empty.
      if (f.state != manifest::FileState::kDropped) {
        // The size is the record's, but the content has no marker line. A summary that gives no
        // warning about cut traces must therefore have taken the marker from the record rather
        // than from the file.
        contents.push_back({f.name, std::string(f.bytes, 'x')});
      }
    }
    Kernel(dir, contents);
  }
  // Each call adds to the end, as one run after another does. The text is written as it is, so a
  // test can end it in the middle of a line to play a writer that was stopped.
  void Append(const std::string& text) const {
    std::ofstream out(manifest_, std::ios::binary | std::ios::app);
    out << text;
  }
  // The program as the launcher started it. Its pid is what the summary looks for in the run
  // records to tell the program's own run from those of other processes.
  static ProgramOutcome Program(pid_t pid) {
    ProgramOutcome p;
    p.argv = {"./host"};
    p.pid = pid;
    return p;
  }
};

// The run record's format number: today's, or none (as manifests without one hold), is read;
// any other refuses the whole manifest in one line, since its words may mean anything else,
// also when a run of today's format follows it.
TEST_F(ManifestTree, ARunRecordOfAFormatItDoesNotReadRefusesTheManifest) {
  const struct {
    const char* name;
    std::optional<Json> version;  // none: the key left out
    bool read;
  } cases[] = {
      {"today's", Json(manifest::kFormat), true},
      {"none", std::nullopt, true},
      {"a later one", Json("0.2.0"), false},
      {"a number", Json(1), false},
      {"null", Json(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    Json run = RunLine(42);
    // The key is taken out first, so that the case without a version really lacks it. An explicit
    // null is set like any other value, and is read as if the key were missing.
    run.erase(manifest::key::kVersion);
    if (c.version) {
      run[manifest::key::kVersion] = *c.version;
    }
    Append(Lines({run, KernelLine("add_0", "add", 0, 0, "0x5000", {Written(kLog0)}), RunLine(43),
                  EndLine("unload")}));
    OnDisk("add_0", {Written(kLog0)});
    const Summary s = Report();
    // Either a run or a refusal, not both. The second run record, pid 43, would be readable by
    // itself, so a refused manifest must not fall back on it.
    EXPECT_EQ(s.run.has_value(), c.read);
    EXPECT_EQ(s.manifest_refused.has_value(), !c.read);
    if (!c.read) {
      // A version that is a string is quoted without its JSON quotation marks, as '0.2.0'; another
      // value appears as JSON writes it, so the number 1 is shown as '1'.
      EXPECT_EQ(*s.manifest_refused,
                manifest_.string() + ": its format, version '" +
                    (c.version->is_string() ? c.version->get<std::string>() : c.version->dump()) +
                    "', is not one this launcher reads (it reads version '0.1.0')");
      EXPECT_EQ(s.unreadable, std::vector<std::string>{*s.manifest_refused});
    } else {
      EXPECT_TRUE(s.unreadable.empty());
    }
  }
}

TEST_F(ManifestTree, KernelsComeInLaunchOrderWithTheirNamesStreamsAndTimes) {
  // Each kernel but add_3 has these two files: a section in the first log and 30 bytes in the
  // second. add_3 has 7 bytes in one file, so that totals which mixed up the kernels would show.
  const std::vector<ManifestFile> files = {Written(kLog0), Written(kLog1, 30)};
  // Records are written as launches settle, which need not be in launch order.
  const std::vector<Json> records = {
      RunLine(42),
      BinaryLine("object_5.o", 1528),
      KernelLine("add_1", "add", 1, 1, "0x5000", files, 2000),
      KernelLine("add_0", "add", 0, 0, "0x5000", files, 1000),
      KernelLine("mul_2", "mul", 2, 2, "0x10000", files, 3000),
      KernelLine("add_3", "add", 3, 3, "0x5100", {Written(kLog1, 7)}, 4000),
      SyncLine("0x5000", 100),
      SyncLine("0x5100", 200),
      SyncLine("0x5100", 300),
      SyncLine("0x9900", 400),  // a stream that launched nothing
      SyncLine("", 500),
      EndLine("unload"),
  };
  Append(Lines(records));
  Binary("object_5.o", 1528);
  for (const char* dir : {"add_0", "add_1", "mul_2"}) {
    OnDisk(dir, files);
  }
  OnDisk("add_3", {Written(kLog1, 7)});

  const Summary s = Report();
  ASSERT_TRUE(s.run);
  EXPECT_EQ(s.run->pid, 42);
  EXPECT_EQ(Directories(s.kernels), (std::vector<std::string>{"add_0", "add_1", "mul_2", "add_3"}));
  // Its launch comes last, and its stream is known from the record alone: nothing in the
  // directory's name or files tells it.
  EXPECT_EQ(s.kernels[3].stream, "0x5100");
  EXPECT_EQ(s.kernels[0].files[1].name, kLog1);  // as a directory lists them
  EXPECT_EQ(s.kernels[0].files[1].state, manifest::Text(manifest::FileState::kWritten));
  EXPECT_TRUE(s.warnings.empty()) << FormatText(s, TextStyle::kFull);

  const Totals& t = s.totals;
  // 51 bytes, as a section here has 21. Three such kernels and the 7 bytes of add_3 make the 160
  // bytes of traces that the text below shows.
  const uint64_t per_kernel = kSection.size() + 30;
  EXPECT_EQ(t.launches, 4u);
  EXPECT_EQ(t.collected, 4u);
  EXPECT_EQ(t.files, 7u);
  EXPECT_EQ(t.trace_bytes, 3 * per_kernel + 7);
  EXPECT_EQ(t.binary_bytes, 1528u);
  // The durations of the four launch calls, 1000 + 2000 + 3000 + 4000 ns, which the text shows as
  // 10.0 us.
  EXPECT_EQ(t.launch_ns, 10000);
  EXPECT_EQ(t.synchronisations, 5u);
  // All five synchronisations count, also the one without a stream: 100 + 200 + 300 + 400 + 500
  // ns.
  EXPECT_EQ(t.synchronisation_ns, 1500);
  // Every kernel directory, its files and the binary take some space on disk.
  EXPECT_GT(t.disk_bytes, t.trace_bytes + t.binary_bytes);

  ASSERT_EQ(s.by_kernel.size(), 2u);  // most launched first
  EXPECT_EQ(s.by_kernel[0].name, "add");
  EXPECT_EQ(s.by_kernel[0].launches, 3u);
  // add_0 and add_1 with 51 bytes each and add_3 with 7, 109 in all.
  EXPECT_EQ(s.by_kernel[0].bytes, 2 * per_kernel + 7);
  EXPECT_EQ(s.by_kernel[1].name, "mul");
  std::vector<std::string> streams;
  // Each entry reads stream:launches/synchronisations. The four streams hold four of the five
  // synchronisations; the one with an empty handle is for the whole device and makes no group. As
  // text, 0x10000 would come first.
  for (const Group& g : s.by_stream) {
    streams.push_back(g.name + ":" + std::to_string(g.launches) + "/" +
                      std::to_string(g.synchronisations));
  }
  // By handle value, not as text.
  EXPECT_EQ(streams,
            (std::vector<std::string>{"0x5000:2/1", "0x5100:1/2", "0x9900:0/1", "0x10000:1/0"}));

  // The compact text gives counts and sums with nouns in the right number, "1 launch" beside "3
  // launches", and pads the columns to the widest entry.
  const std::string text = FormatText(s, TextStyle::kCompact);
  for (const char* line : {
           "  manifest: pid 42 on testhost, started 2026-01-02T03:04:05.006Z, stream section "
           "order, ended at unload\n",
           "  totals: 4 launches, 4 collected, 7 log files, 160 bytes of traces, ",
           "  simulation time: 10.0 us in 4 launch calls, 1.5 us in 5 synchronisations\n",
           "  device binaries: 1 dumped, 1.5 KiB\n",
           "  kernel names: 2\n    add  3 launches  3 collected  109 bytes\n"
           "    mul  1 launch    1 collected  51 bytes\n",
           "  streams: 4, and 1 synchronisation of the whole device\n"
           "    0x5000   2 launches  2 collected  102 bytes  1 synchronisation\n",
           "    0x9900   0 launches  0 collected  0 bytes  1 synchronisation\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The full text lists every kernel directory, in launch order, as the data directory does.
  const std::string full = FormatText(s, TextStyle::kFull);
  EXPECT_LT(full.find("    add_0  2 log files"), full.find("    add_1  2 log files"));
  EXPECT_LT(full.find("    mul_2  2 log files"), full.find("    add_3  1 log file, 7 bytes"));

  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  EXPECT_EQ(json->at("manifest").at("pid"), 42);
  EXPECT_EQ(json->at("manifest").at("end").at("trigger"), "unload");
  EXPECT_EQ(json->at("totals").at("launch_ns"), 10000);
  EXPECT_EQ(json->at("totals").at("disk_bytes"), t.disk_bytes);
  EXPECT_EQ(json->at("kernel_names").at(0).at("kernel"), "add");
  // Entry 1 is 0x5100, since the JSON keeps the order by handle value; it was synchronised twice.
  EXPECT_EQ(json->at("streams").at(1).at("synchronisations"), 2);
  EXPECT_EQ(json->at("kernels").at(3).at("stream"), "0x5100");
  EXPECT_EQ(json->at("kernels").at(3).at("duration_ns"), 4000);
  EXPECT_EQ(json->at("kernels").at(3).at("files").at(0).at("state"),
            manifest::Text(manifest::FileState::kWritten));
}

TEST_F(ManifestTree, EachMishapTheManifestTellsIsAWarningWithItsCount) {
  const std::vector<ManifestFile> good = {Written(kLog0), Written(kLog1)};
  const ManifestFile empty0 = test::EmptyFile(kLog0);
  const ManifestFile empty1 = test::EmptyFile(kLog1);
  const struct {
    const char* name;
    // Only what follows the run record, which the loop puts in front of each case.
    std::vector<Json> records;
    std::string kind;
    std::string message;  // how it begins
    std::vector<std::string> items;
  } cases[] = {
      {"unnamed launches",
       {KernelLine("a_0", "a", 0, 0, "0x5000", good),
        KernelLine("unnamed-launch-0", "", 0, 1, "0x5000", good),
        KernelLine("unnamed-launch-1", "", 0, 2, "0x5000", good),
        KernelLine("a_1", "a", 1, 3, "0x5000", good), EndLine("unload")},
       "unnamed_launches",
       "2 launches could not be named",
       {"unnamed-launch-0", "unnamed-launch-1"}},
      {"kernels that got nothing",
       {KernelLine("a_0", "a", 0, 0, "0x5000", good),
        KernelLine("a_1", "a", 1, 1, "0x5000", {empty0, empty1}), EndLine("unload")},
       "empty_kernels",
       "1 kernel holds only empty log files",
       {"a_1"}},
      {"sections given up",
       {KernelLine("a_0", "a", 0, 0, "0x5000", {test::Dropped(kLog0), Written(kLog1)}),
        KernelLine("a_1", "a", 1, 1, "0x5000", {test::Dropped(kLog0), empty1}), EndLine("unload")},
       "dropped_sections",
       "2 sections were given up",
       {"a_0/" + kLog0, "a_1/" + kLog0}},
      {"sections left over, summed over the collections",
       {KernelLine("a_0", "a", 0, 0, "0x5000", good), CollectionLine({{kLog0, 2}, {kLog1, 0}}),
        CollectionLine({{kLog0, 1}, {kLog1, 1}}), EndLine("unload")},
       "left_over_sections",
       "4 sections were left over in the simulator logs",
       {kLog0 + " (3 sections)", kLog1 + " (1 section)"}},
      {"launches never collected",
       {KernelLine("a_0", "a", 0, 0, "0x5000", good), EndLine("unload", 3)},
       "uncollected_launches",
       "3 launches were never collected",
       {}},
      {"a run ended on SIGUSR1",
       {KernelLine("a_0", "a", 0, 0, "0x5000", good),
        KernelLine("a_1", "a", 1, 1, "0x5000", good, 1, "SIGUSR1"),
        KernelLine("a_2", "a", 2, 2, "0x5100", good, 1, "SIGUSR1"), EndLine("SIGUSR1")},
       "ended_on_sigusr1",
       "2 launches were collected on SIGUSR1, after which the collector ended the program",
       {"a_1", "a_2"}},
      {"a trace without its marker line",
       {KernelLine("a_0", "a", 0, 0, "0x5000",
                   {{kLog0, 9, false, manifest::FileState::kWritten}, Written(kLog1)}),
        EndLine("unload")},
       "unterminated_traces",
       "1 kernel log file does not end",
       {"a_0/" + kLog0}},
  };
  // Each case must raise its own warning and no other. In "sections given up", a_1 got no trace at
  // all, yet is told only by its dropped section and not also as an empty kernel. In "sections
  // left over", the first log has 2 and then 1, the second 0 and then 1: items of 3 and 1, and 4
  // in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    std::vector<Json> records = {RunLine(7)};
    records.insert(records.end(), c.records.begin(), c.records.end());
    Append(Lines(records));
    // The directories are made from the records of the case, so that disk and manifest agree and
    // no warning about a difference joins the expected one. A marker that the record lacks is
    // taken as false; a file state is required, as it is read without a check.
    for (const Json& r : c.records) {
      if (manifest::TypeOf(r) == manifest::RecordType::kKernel) {
        const manifest::KernelRecord k = manifest::DecodeKernel(r);
        std::vector<ManifestFile> files;
        for (const manifest::FileRecord& f : k.files) {
          files.push_back({f.name, f.bytes, f.marker.value_or(false), *f.state});
        }
        OnDisk(k.dir, files);
      }
    }
    const Summary s = Report();
    ASSERT_EQ(Kinds(s), std::vector<std::string>{c.kind}) << FormatText(s, TextStyle::kFull);
    const Warning& w = s.warnings[0];
    EXPECT_EQ(w.message.rfind(c.message, 0), 0u) << w.message;
    // Compared whole, so the cases also check what is left out: a_0, collected before the signal,
    // is no item of the SIGUSR1 warning, and launches that were not collected have only a count,
    // since no record names them.
    EXPECT_EQ(w.items, c.items);
    const std::string text = FormatText(s, TextStyle::kCompact);
    EXPECT_NE(text.find("    warning: " + w.message), std::string::npos) << text;
  }
}

TEST_F(ManifestTree, AfterARunOnlyWhatTheProgramsOwnProcessAppendedIsRead) {
  // An earlier run, whose writer ended halfway through its last line.
  Append(Lines({RunLine(200), KernelLine("old_0", "old", 0, 0, "0x5000", {Written(kLog0)})}) +
         "{\"type\":\"kern");
  OnDisk("old_0", {Written(kLog0)});
  // The line cut short above has no line end, so the next run record is appended to the same line,
  // and it has the same pid as the earlier run. Where the manifest ended at this moment is what
  // separates the two runs.
  const Snapshot before = TakeSnapshot(data_, camodel_);

  // This run (pid 200 again, as process ids come round), another process's run between its
  // lines, and a last line being written as the summary reads.
  Append(Lines({RunLine(200), KernelLine("a_0", "a", 0, 0, "0x5000", {Written(kLog0)}),
                RunLine(300, "./helper"), KernelLine("h_0", "h", 0, 0, "0x5000", {Written(kLog0)}),
                KernelLine("h_1", "h", 1, 1, "0x5000", {Written(kLog0)}), RunLine(200),
                KernelLine("a_1", "a", 1, 1, "0x5000", {Written(kLog0)}), EndLine("unload")}) +
         "{\"type\":\"sync\",");
  // stray_5 has a directory and no record in any run.
  for (const char* dir : {"a_0", "a_1", "h_0", "h_1", "stray_5"}) {
    OnDisk(dir, {Written(kLog0)});
  }

  const ProgramOutcome program = Program(200);
  const Summary s = Summarise(data_, camodel_, &before, &program);
  ASSERT_TRUE(s.run);
  // The unfinished sync record at the end is noted and skipped. It does not count as an unreadable
  // line, and the end record before it still holds.
  EXPECT_TRUE(s.run->torn_last_line);
  EXPECT_EQ(s.run->end_trigger, "unload");
  // The kernel records are given no pid here, so each belongs to the run record above it. The
  // helper's run stands in between, and the program's second run record brings a_1 back to its
  // own.
  EXPECT_EQ(Directories(s.kernels), (std::vector<std::string>{"a_0", "a_1"}));
  EXPECT_EQ(Directories(s.earlier_kernels), (std::vector<std::string>{"old_0"}));
  EXPECT_EQ(Kinds(s),
            (std::vector<std::string>{"earlier_kernels", "unrecorded_kernels", "other_processes"}));
  // h_0 and h_1 are missing here because the helper's run accounts for them; only a directory that
  // no run mentions is unrecorded.
  EXPECT_EQ(Find(s, "unrecorded_kernels")->items, std::vector<std::string>{"stray_5"});
  EXPECT_EQ(Find(s, "other_processes")->items,
            std::vector<std::string>{"pid 300 (./helper): 2 kernels"});
  EXPECT_EQ(Find(s, "other_processes")->message.rfind("1 other process recorded runs", 0), 0u);
  EXPECT_NE(FormatText(s, TextStyle::kCompact).find("its last line was cut short and is skipped"),
            std::string::npos);

  // When none of the runs is the program's own (it ran the collector only in processes of
  // its own), the data directory is all there is to go by.
  const ProgramOutcome stranger = Program(999);
  // The kernels now come from the directories written since the snapshot, whichever process made
  // them. They are ordered by counter and then by name: a_0, h_0, a_1, h_1, stray_5. old_0 stays
  // out, as it was there before.
  const Summary fallback = Summarise(data_, camodel_, &before, &stranger);
  EXPECT_FALSE(fallback.run);
  EXPECT_EQ(Directories(fallback.kernels),
            (std::vector<std::string>{"a_0", "h_0", "a_1", "h_1", "stray_5"}));
  ASSERT_NE(Find(fallback, "other_processes"), nullptr);
  EXPECT_NE(Find(fallback, "other_processes")->message.find("none is the program itself (pid 999)"),
            std::string::npos);
  EXPECT_NE(FormatText(fallback, TextStyle::kCompact).find("  manifest: none;"), std::string::npos);
}

// What the manifest says about records it could not write, and about the cause of sections
// given up, read back after a run: the kernel directories it lacks are told by that cause, not
// put down to a process without a manifest; a manifest of an older collector, which names no
// cause, reads as before.
TEST_F(ManifestTree, AManifestThatCouldNotBeWrittenSaysWhyAndTheDirectoriesItLacksAreToldSo) {
  using manifest::Cause;
  // A launch whose only section was given up. Without a cause the key is left out of the file's
  // entry, as in a manifest that knows no causes.
  const auto dropped = [](std::optional<Cause> cause) {
    Json k = KernelLine("a_1", "a", 1, 1, "0x5000", {test::Dropped(kLog0)});
    if (cause) {
      k[manifest::key::kFiles][0][manifest::key::kCause] = manifest::Text(*cause);
    }
    return k;
  };
  // The time at which writing resumed is set only if it did; a record without it tells of a
  // failure that was still going on when it was written.
  const auto unwritten = [](Cause cause, bool resumed, uint64_t left_out) {
    manifest::UnwrittenRecord u;
    u.cause = cause;
    u.reason = "File too large";
    u.since_ns = 5;
    if (resumed) {
      u.until_ns = 9;
    }
    u.waiting = 3;
    u.left_out = left_out;
    return Json(manifest::Encode(u));
  };
  const struct {
    const char* name;
    std::vector<Json> records;
    // In the order of the warnings. The two unwritten records of the second case, one still
    // failing and one resumed with four records left out, give a single file_system_full warning.
    std::vector<std::string> kinds;
    std::string dropped;     // in the dropped_sections warning, when there is one
    std::string unrecorded;  // in the unrecorded_kernels warning
  } cases[] = {
      {"size limit reached and never lifted",
       {unwritten(Cause::kFileSizeLimit, false, 0)},
       {"file_size_limit", "unrecorded_kernels"},
       "",
       "their records could not be written (the program's file size limit (ulimit -f) was "
       "reached)"},
      {"a full file system, records left out for good",
       {unwritten(Cause::kFileSystemFull, false, 0), unwritten(Cause::kFileSystemFull, true, 4),
        dropped(Cause::kFileSystemFull)},
       {"dropped_sections", "file_system_full", "unrecorded_kernels"},
       "; the data directory's file system was full",
       "their records could not be written (the data directory's file system was full)"},
      {"an older manifest: no cause, no unwritten record",
       {dropped(std::nullopt)},
       {"dropped_sections", "unrecorded_kernels"},
       "given up: the collector could not place them in their kernel's directory, however often "
       "it tried, and those kernels lack that log file's trace",
       "a process that kept no manifest collected into this data directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    // Taken of an empty directory, so each of the three kernel directories below counts as this
    // run's, and those without a record must be explained.
    const Snapshot before = TakeSnapshot(data_, camodel_);
    std::vector<Json> records = {RunLine(7),
                                 KernelLine("a_0", "a", 0, 0, "0x5000", {Written(kLog0)})};
    records.insert(records.end(), c.records.begin(), c.records.end());
    Append(Lines(records));
    OnDisk("a_0", {Written(kLog0)});
    // Where the case has a record for a_1, the run accounts for it and only a_2 is unrecorded. The
    // first case has no such record, so both directories lack one there.
    OnDisk("a_1", {test::Dropped(kLog0)});
    OnDisk("a_2", {});  // made by the run, its record never written
    const ProgramOutcome program = Program(7);
    const Summary s = Summarise(data_, camodel_, &before, &program);
    ASSERT_TRUE(s.run);
    EXPECT_EQ(Kinds(s), c.kinds) << FormatText(s, TextStyle::kFull);
    if (!c.dropped.empty()) {
      ASSERT_NE(Find(s, "dropped_sections"), nullptr);
      EXPECT_NE(Find(s, "dropped_sections")->message.find(c.dropped), std::string::npos)
          << Find(s, "dropped_sections")->message;
      EXPECT_EQ(s.totals.dropped_sections, 1u);
    }
    // All three cases lack a record for a_2 and differ in the reason given: the cause in the
    // unwritten record if there is one, else a process that kept no manifest.
    ASSERT_NE(Find(s, "unrecorded_kernels"), nullptr);
    EXPECT_NE(Find(s, "unrecorded_kernels")->message.find(c.unrecorded), std::string::npos)
        << Find(s, "unrecorded_kernels")->message;
    const Json json = Json::parse(FormatJson(s));
    // Null in the JSON if the run has no unwritten record, as with the older manifest.
    EXPECT_EQ(json.at("manifest").at("unwritten").is_null(), !s.run->unwritten);
    EXPECT_EQ(json.at("totals").at("dropped_sections"), s.totals.dropped_sections);
  }
}

// A record of process `pid`, as the collector marks every record after its run record.
Json Of(int64_t pid, Json record) {
  // The record was passed by value, so the mark goes on a copy, and a pid already in it is
  // replaced.
  record[manifest::key::kPid] = pid;
  return record;
}

// Two processes collecting into one data directory at once append their records in turns:
// each record goes to its own process's run, whatever stands between.
TEST_F(ManifestTree, RecordsOfProcessesThatCollectAtOnceGoToTheirOwnRuns) {
  Append(Lines({RunLine(200), RunLine(300, "./helper"),
                Of(300, KernelLine("h_0", "h", 0, 0, "0x5000", {Written(kLog0)})),
                Of(200, KernelLine("a_0", "a", 0, 0, "0x5000", {Written(kLog0)})),
                Of(300, KernelLine("h_1", "h", 1, 1, "0x5000", {Written(kLog0)})),
                Of(200, KernelLine("a_1", "a", 1, 1, "0x5000", {Written(kLog0)})),
                Of(200, EndLine("unload")), Of(400, KernelLine("x_0", "x", 0, 0, "0x5000", {}))}));
  for (const char* dir : {"a_0", "a_1", "h_0", "h_1"}) {
    OnDisk(dir, {Written(kLog0)});
  }

  const ProgramOutcome program = Program(200);
  // The pid in a record decides, not its place: a_0 follows the run record of 300 and a record of
  // 300, and still goes to 200. There is no snapshot here, so the whole manifest is read.
  const Summary s = Summarise(data_, camodel_, nullptr, &program);
  ASSERT_TRUE(s.run);
  EXPECT_EQ(s.run->end_trigger, "unload");
  EXPECT_EQ(Directories(s.kernels), (std::vector<std::string>{"a_0", "a_1"}));
  ASSERT_NE(Find(s, "other_processes"), nullptr);
  EXPECT_EQ(Find(s, "other_processes")->items,
            std::vector<std::string>{"pid 300 (./helper): 2 kernels"});
  // A record of a process that has no run record in the manifest belongs to none.
  ASSERT_NE(Find(s, "unreadable"), nullptr);
  // The record of x_0 names pid 400, which has no run record. It is counted as a problem and must
  // not be given to the run that stands nearest, which would add a kernel to it.
  EXPECT_NE(Find(s, "unreadable")->items.at(0).find("1 record comes before any run record"),
            std::string::npos);

  // A report takes the last run record's process, with its own records only.
  const Summary report = Report();
  ASSERT_TRUE(report.run);
  EXPECT_EQ(report.run->pid, 300);
  EXPECT_EQ(Directories(report.kernels), (std::vector<std::string>{"h_0", "h_1"}));
  // The only end record is that of pid 200. Process 300 has none, and must not be shown as ended
  // because another process was.
  EXPECT_FALSE(report.run->end_trigger);
}

TEST_F(ManifestTree, AReportSummarisesTheManifestsLastRun) {
  // Two finished runs and then a line that is complete but no record. As it has its line end, it
  // counts as unreadable, unlike a last line that is cut short.
  Append(Lines({RunLine(1), KernelLine("a_0", "a", 0, 0, "0x5000", {Written(kLog0)}),
                KernelLine("a_1", "a", 1, 1, "0x5000", {Written(kLog0)}), EndLine("unload"),
                RunLine(2), KernelLine("b_0", "b", 0, 0, "0x5000", {Written(kLog0)}),
                EndLine("unload")}) +
         "not json at all\n");
  for (const char* dir : {"a_0", "a_1", "b_0"}) {
    OnDisk(dir, {Written(kLog0)});
  }
  const Summary s = Report();
  ASSERT_TRUE(s.run);
  EXPECT_EQ(s.run->pid, 2);
  // Both runs are counted, although only the last is summarised.
  EXPECT_EQ(s.run->runs, 2u);
  EXPECT_EQ(Directories(s.kernels), std::vector<std::string>{"b_0"});
  // Without a snapshot, whatever the last run did not record counts as earlier, so the directories
  // of the first run are found here.
  EXPECT_EQ(Directories(s.earlier_kernels), (std::vector<std::string>{"a_0", "a_1"}));
  EXPECT_EQ(Kinds(s), (std::vector<std::string>{"earlier_kernels", "unreadable"}));
  EXPECT_NE(Find(s, "earlier_kernels")->message.find("not written by the run summarised here"),
            std::string::npos);
  EXPECT_NE(Find(s, "unreadable")->items.at(0).find("1 line is not a record it can read"),
            std::string::npos);
  EXPECT_NE(FormatText(s, TextStyle::kCompact).find("; the last of 2 runs in it\n"),
            std::string::npos);
}

TEST_F(SummaryTree, UnnamedLaunchDirectoriesComeAfterTheNamedOnes) {
  // Made in the wrong order on purpose: the number decides, so launch 2 comes before launch 10,
  // although as text 10 would be first.
  Kernel("unnamed-launch-10", {{"core0_instr_log.dump", kSection}});
  Kernel("unnamed-launch-2", {{"core0_instr_log.dump", kSection}});
  Kernel("a_0", {{"core0_instr_log.dump", kSection}});
  Kernel("unnamed-launch-x", {{"core0_instr_log.dump", kSection}});  // no such name
  const Summary s = Report();
  EXPECT_EQ(Directories(s.kernels),
            (std::vector<std::string>{"a_0", "unnamed-launch-2", "unnamed-launch-10"}));
  // Their counters are no launch counters, so they share none.
  ASSERT_EQ(Kinds(s), std::vector<std::string>{"unnamed_launches"});
  EXPECT_EQ(Find(s, "unnamed_launches")->items,
            (std::vector<std::string>{"unnamed-launch-2", "unnamed-launch-10"}));
  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  // Entry 1 is unnamed-launch-2. Its 2 numbers the unnamed launches and is no launch counter, so
  // the JSON gives null for it rather than a number that could be mistaken for one.
  EXPECT_TRUE(json->at("kernels").at(1).at("kernel").is_null());
  EXPECT_TRUE(json->at("kernels").at(1).at("counter").is_null());
  EXPECT_EQ(json->at("kernels").at(1).at("unnamed"), true);
}

TEST_F(ManifestTree, TenThousandLaunchesFitOnOneScreen) {
  constexpr size_t kLaunches = 10000;
  std::vector<Json> records = {RunLine(5)};
  for (size_t i = 0; i < kLaunches; ++i) {
    // Twelve handles, 0x5000 to 0x6100 in steps of 100, taken in turn. The digits are decimal ones
    // behind a 0x, which does no harm as they only have to differ.
    const std::string stream = "0x" + std::to_string(5000 + 100 * (i % 12));
    std::vector<ManifestFile> files = {Written(kLog0)};
    std::string dir;
    // Launches 7, 207, 407 and so on: 50 of them, numbered 0 to 49 by i / 200.
    if (i % 200 == 7) {
      dir = "unnamed-launch-" + std::to_string(i / 200);
      records.push_back(KernelLine(dir, "", 0, i, stream, files));
    } else {
      // Launches 3, 253, 503 and so on: 40 that got nothing. None is also unnamed: divided by 50,
      // these leave 3 and the unnamed ones 7. So the two counts checked below do not overlap.
      if (i % 250 == 3) {
        files = {test::EmptyFile(kLog0)};
      }
      const std::string kernel = "kernel_number_" + std::to_string(i % 30);
      dir = kernel + "_" + std::to_string(i);
      records.push_back(KernelLine(dir, kernel, i, i, stream, files));
    }
    OnDisk(dir, files);
  }
  records.push_back(CollectionLine({{kLog0, 6}}));
  records.push_back(EndLine("unload"));
  Append(Lines(records));

  const Summary s = Report();
  EXPECT_EQ(s.totals.launches, kLaunches);
  EXPECT_EQ(s.totals.unnamed, 50u);
  // The empty kernels do not count as collected, which leaves 9960; the unnamed launches have
  // their traces and do.
  EXPECT_EQ(s.totals.collected, kLaunches - 40);
  EXPECT_EQ(s.by_kernel.size(), 31u);  // 30 names and the unnamed
  EXPECT_EQ(s.by_stream.size(), 12u);
  const std::string text = FormatText(s, TextStyle::kCompact);
  // The bound holds because each list is cut: 10 of the 31 kernel names are shown and 21 counted,
  // 5 of the 12 streams are shown and 7 counted.
  EXPECT_LE(LineCount(text), 40u) << text;
  EXPECT_NE(text.find("  totals: 10000 launches, 9960 collected, 10000 log files, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ... and 21 more kernel names"), std::string::npos) << text;
  EXPECT_NE(text.find("    ... and 7 more streams"), std::string::npos) << text;
  for (const char* warning :
       {"warning: 50 launches could not be named", "warning: 40 kernels hold only empty log files",
        "warning: 6 sections were left over"}) {
    EXPECT_NE(text.find(warning), std::string::npos) << warning << "\n" << text;
  }
  // The full text has every kernel directory; the JSON every kernel.
  EXPECT_GT(LineCount(FormatText(s, TextStyle::kFull)), 2 * kLaunches);
  std::string error;
  const auto json = test::ParseJson(FormatJson(s), &error);
  ASSERT_TRUE(json) << error;
  // Nothing is cut in the JSON, neither the kernels nor the 31 groups of names.
  EXPECT_EQ(json->at("kernels").size(), kLaunches);
  EXPECT_EQ(json->at("kernel_names").size(), 31u);
}

// Thousands of kernel directories are read by several readers at once: the summary is the
// one a single reader makes, in launch order, and each problem is told once, in place.
TEST(ParallelScan, ManyKernelDirectoriesReadAtOnceGiveTheSummaryInLaunchOrder) {
  const TempDir dir;
  const fs::path data = dir / "data";
  constexpr int kKernels = 3000;
  fs::create_directories(data);
  for (int i = 0; i < kKernels; ++i) {
    // The number in front of the underscore goes round from 0 to 6, so an order by name differs
    // from the launch order, and a reader's results put in the wrong place would show.
    const fs::path kernel = data / ("k" + std::to_string(i % 7) + "_" + std::to_string(i));
    if (i == 1234) {
      // The link points to its own name, k2_1234, so following it fails for any user, even one
      // whom file permissions would not stop.
      fs::create_symlink(kernel.filename(), kernel);  // a loop: it cannot be looked at
      continue;
    }
    if (i == 2345) {
      test::WriteFile(kernel, "not a directory");
      continue;
    }
    fs::create_directory(kernel);
    // Sizes vary with i, so files credited to the wrong directory are noticed. For i = 49 the
    // first log has 49 + 6 bytes and the second 6, a directory of 61.
    test::WriteFile(kernel / "core0_instr_log.dump", std::string(i % 50, 'x') + "+++++\n");
    test::WriteFile(kernel / "core1_ccu_log.dump", "+++++\n");
  }
  // No simulator log directory is given, so nothing about those logs can enter the summary.
  const Summary s = Summarise(data, std::nullopt, nullptr);
  ASSERT_EQ(s.kernels.size(), static_cast<size_t>(kKernels - 2))
      << ::testing::PrintToString(s.unreadable);
  size_t at = 0;
  for (int i = 0; i < kKernels; ++i) {
    if (i == 1234 || i == 2345) {
      continue;
    }
    // The index moves on only for real directories, so behind each of the two gaps the kernels are
    // expected one place earlier than their number.
    const KernelDirectory& k = s.kernels[at++];
    ASSERT_EQ(k.directory, "k" + std::to_string(i % 7) + "_" + std::to_string(i));
    ASSERT_EQ(k.files.size(), 2u) << k.directory;
    EXPECT_EQ(k.size, static_cast<uint64_t>(i % 50 + 6 + 6)) << k.directory;
  }
  // The link is the one problem, told once although several readers were at work. The regular file
  // k0_2345 is passed over in silence, as it is in a small directory.
  ASSERT_EQ(s.unreadable.size(), 1u) << ::testing::PrintToString(s.unreadable);
  EXPECT_NE(s.unreadable[0].find("k2_1234"), std::string::npos) << s.unreadable[0];
}

}  // namespace
}  // namespace vorkel::launcher
