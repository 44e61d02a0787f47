// vorkel-collect --diff: two runs compared as users compare them, on runs laid out by hand to
// the shape each case needs and on real runs of the demo and of the scenario host.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/compare_runs.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/support/synthetic_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each test lays two data directories out in its own TempDir, runs the launcher's --diff on them
// and checks the exit status along with the text or the JSON. Status 0 stands for runs that
// compare the same, 1 for runs that differ and 2 for a comparison that was refused. Runs made by
// hand start as BaseRun, are altered in memory and reach the disk through Write; real ones come
// from Collect, which runs a program under the launcher. Key, Keys, Bytes and Changes flatten the
// JSON into short strings, so that a whole list, its order included, is checked by one comparison.
const std::string kInstr = "core0_instr_log.dump";
const std::string kCcu = "core1_ccu_log.dump";
const std::string kIcache = "core1_icache_log.dump";

// The run every case starts from: a kernel launched three times on two streams, one launched
// once, a kernel called "", a launch that could not be named, and two device binaries.
SyntheticRun BaseRun() {
  SyntheticRun run;
  // The tests rely on these positions: index 1 is add#1, 2 is matmul, 4 is the unnamed launch. The
  // sizes count too: 160 + 160 + 280 + 30 + 20 + 160 makes the 810 bytes that the totals line is
  // checked for. Moving or resizing a launch here means going through the expectations below.
  run.launches = {
      {"add", false, 0, {{kInstr, 100}, {kCcu, 60}}},
      {"add", false, 0, {{kInstr, 100}, {kCcu, 60}}},
      {"matmul", false, 1, {{kInstr, 200}, {kCcu, 80}}},
      {"", false, 0, {{kInstr, 30}}},
      {"", true, 1, {{kInstr, 20}}},
      {"add", false, 1, {{kInstr, 100}, {kCcu, 60}}},
  };
  // Only the contents are given; the dumped file's name comes from first_binary_number and the
  // position, so the second one is object_1001.o by default and object_5001.o when the numbering
  // starts at 5000.
  run.binaries = {"device binary one", "device binary two"};
  return run;
}

// Gives the first named launch of `kernel`, as a reference into run.launches: inserting or erasing
// launches afterwards can leave it dangling, so callers use it within one statement. Unnamed
// launches are passed over, which keeps the kernel called "" apart from a launch without a name.
// Throws when nothing matches, so that a misspelt name in a case does not go unnoticed.
SyntheticLaunch& Launch(SyntheticRun& run, const std::string& kernel) {
  for (SyntheticLaunch& l : run.launches) {
    if (!l.unnamed && l.kernel == kernel) {
      return l;
    }
  }
  throw std::logic_error("no launch of " + kernel);
}

// "kernel#nth" as the JSON gives a launch.
std::string Key(const Json& item) {
  // The flag decides before the name is looked at: the kernel called "" gives "#0", the launch
  // that could not be named "(unnamed)#0".
  return (item.at("unnamed").get<bool>() ? std::string("(unnamed)") : Text(item.at("kernel"))) +
         "#" + std::to_string(Unsigned(item.at("nth")));
}

// Keeps the order of the JSON list, so an expectation on the result checks the order as well as
// the members.
std::vector<std::string> Keys(const Json& list) {
  std::vector<std::string> keys;
  for (const Json& item : list) {
    keys.push_back(Key(item));
  }
  return keys;
}

// A null size means that the run has no such file, which must stay distinct from an empty file:
// "none" against "0".
std::string Bytes(const Json& value) {
  return value.is_null() ? "none" : std::to_string(Unsigned(value));
}

// One string per changed log file, such as "matmul#0 core0_instr_log.dump 200->300", in the order
// the JSON lists them.
std::vector<std::string> Changes(const Json& list) {
  std::vector<std::string> changes;
  for (const Json& c : list) {
    changes.push_back(Key(c) + " " + Text(c.at("file")) + " " + Bytes(c.at("a_bytes")) + "->" +
                      Bytes(c.at("b_bytes")));
  }
  return changes;
}

// Runs a table of cases, each built from two fresh base runs. A failed ASSERT ends the whole test,
// so the cases after it are not run; the SCOPED_TRACE tells which case it was.
TEST(Diff, EachKindOfDifferenceIsFoundAndSaid) {
  // Rows are filled in by position, so a new field belongs at the end, with a default, or every
  // row has to change. The fields from `within` on have defaults, and most rows stop before them.
  struct Case {
    const char* name;
    std::function<void(SyntheticRun&)> a;  // how A departs from the base run
    std::function<void(SyntheticRun&)> b;  // and B
    Args options;
    int status;
    Args only_a;
    Args only_b;
    Args changed;  // "kernel#nth file a->b", the largest change first
    size_t within = 0;
    Args binaries_only_a = {};
    Args binaries_only_b = {};
  };
  // For the side that stays as the base run.
  const auto same = [](SyntheticRun&) {};
  const Case cases[] = {
      {"identical runs, binaries dumped under other names",
       same,
       [](SyntheticRun& b) {
         // The numbering and the process id vary from run to run by nature; neither may count as a
         // difference.
         b.first_binary_number = 5000;
         b.pid = 99;
       },
       {},
       0,
       {},
       {},
       {}},
      {"one extra launch at the start",
       same,
       [](SyntheticRun& b) {
         // Every later launch moves up by one position. Matching by position would report them
         // all; matching by name and count within the name leaves only warmup#0 over.
         b.launches.insert(b.launches.begin(), {"warmup", false, 0, {{kInstr, 50}}});
       },
       {},
       1,
       {},
       {"warmup#0"},
       {}},
      {"one extra launch at the start, of a name launched again later",
       same,
       [](SyntheticRun& b) {
         // Launches of one name are paired by their count: A's add#0 to add#2 meet B's first
         // three, and B's fourth, add#3, is left over although the extra one was put at the front.
         // No size change shows, because all launches of add have the same files.
         b.launches.insert(b.launches.begin(), {"add", false, 0, {{kInstr, 100}, {kCcu, 60}}});
       },
       {},
       1,
       {},
       {"add#3"},
       {}},
      {"a kernel whose trace grew",
       same,
       [](SyntheticRun& b) { Launch(b, "matmul").files[0].second = 300; },
       {},
       1,
       {},
       {},
       {"matmul#0 " + kInstr + " 200->300"}},
      {"a trace that grew by less than the threshold",
       same,
       [](SyntheticRun& b) { Launch(b, "matmul").files[0].second = 300; },
       {"--diff-threshold", "60"},
       0,
       {},
       {},
       {},
       1},
      {"a trace that grew by just the threshold: within it",
       same,
       [](SyntheticRun& b) { Launch(b, "matmul").files[0].second = 300; },
       {"--diff-threshold", "50"},
       0,
       {},
       {},
       {},
       1},
      {"a trace that grew by more than the threshold",
       same,
       [](SyntheticRun& b) { Launch(b, "matmul").files[0].second = 300; },
       {"--diff-threshold", "49.9"},
       1,
       {},
       {},
       {"matmul#0 " + kInstr + " 200->300"}},
      {"a trace that shrank and a log file that appeared, the larger change first",
       same,
       [](SyntheticRun& b) {
         // Launch 1 is add#1 and its second file the ccu log. The order goes by bytes: 60->30 is a
         // change of 30 and comes before the new file's 10.
         b.launches[1].files[1].second = 30;
         b.launches[1].files.push_back({kIcache, 10});
       },
       {},
       1,
       {},
       {},
       {"add#1 " + kCcu + " 60->30", "add#1 " + kIcache + " none->10"}},
      {"the same, with a threshold that only a file new from nothing exceeds",
       same,
       [](SyntheticRun& b) {
         // The shrinking from 60 to 30 is 50% and falls within the threshold of 1000, hence the
         // count of 1 at the end of the row. A file that A lacks has no size to take a percentage
         // of, so no threshold hides it.
         b.launches[1].files[1].second = 30;
         b.launches[1].files.push_back({kIcache, 10});
       },
       {"--diff-threshold", "1000"},
       1,
       {},
       {},
       {"add#1 " + kIcache + " none->10"},
       1},
      {"a log file gone from B, with a threshold that its 100% shrinking does not exceed",
       same,
       [](SyntheticRun& b) { b.launches[1].files.pop_back(); },
       {"--diff-threshold", "100"},
       1,
       {},
       {},
       {"add#1 " + kCcu + " 60->none"}},
      {"an empty log file in A that B lacks",
       [](SyntheticRun& a) {
         // Both sides hold zero bytes of this log, so a comparison of sizes alone would miss it;
         // that the file exists on one side only is the difference.
         a.launches[1].files.push_back({kIcache, 0});
       },
       same,
       {},
       1,
       {},
       {},
       {"add#1 " + kIcache + " 0->none"}},
      {"a kernel missing",
       same,
       [](SyntheticRun& b) { b.launches.erase(b.launches.begin() + 2); },
       {},
       1,
       {"matmul#0"},
       {},
       {}},
      {"a launch that could not be named, missing",
       same,
       [](SyntheticRun& b) { b.launches.erase(b.launches.begin() + 4); },
       {},
       1,
       {"(unnamed)#0"},
       {},
       {}},
      {"different binaries",
       same,
       [](SyntheticRun& b) {
         // The changed text has the same length as the one it replaces, so only a comparison by
         // content finds it. The other binary still counts as the same under its new number.
         b.first_binary_number = 5000;
         b.binaries[1] = "device binary 2wo";
       },
       {},
       1,
       {},
       {},
       {},
       0,
       {"object_1001.o"},
       {"object_5001.o"}},
      {"one run read from its manifest, the other from its directory alone",
       same,
       [](SyntheticRun& b) { b.manifest = false; },
       {},
       0,
       {},
       {},
       {}},
      {"compressed kernel files on one side, with manifests",
       same,
       [](SyntheticRun& b) { b.compressed = true; },
       {},
       0,
       {},
       {},
       {}},
      {"compressed on both sides without manifests: the traces they hold",
       [](SyntheticRun& a) {
         // Without a manifest the sizes can only come from the files. The expected 200->500 are
         // the sizes of the traces, not of the compressed files.
         a.compressed = true;
         a.manifest = false;
       },
       [](SyntheticRun& b) {
         b.compressed = true;
         b.manifest = false;
         Launch(b, "matmul").files[0].second = 500;
       },
       {},
       1,
       {},
       {},
       {"matmul#0 " + kInstr + " 200->500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Built anew for each case, so the changes of one row do not reach the next.
    SyntheticRun a = BaseRun();
    SyntheticRun b = BaseRun();
    c.a(a);
    c.b(b);
    a.Write(dir / "a");
    b.Write(dir / "b");
    const Compared d = Diff(dir / "a", dir / "b", c.options);
    ASSERT_EQ(d.result.exit_code, c.status) << d.result.Describe();
    EXPECT_EQ(d.result.err, "");
    const Json& j = d.json;
    // The JSON's flag and the exit status must tell the same story.
    EXPECT_EQ(j.at("different").get<bool>(), c.status == 1);
    EXPECT_EQ(Keys(j.at("only_in_a")), c.only_a);
    EXPECT_EQ(Keys(j.at("only_in_b")), c.only_b);
    EXPECT_EQ(Changes(j.at("changed")), c.changed);
    EXPECT_EQ(Unsigned(j.at("within_threshold")), c.within);
    EXPECT_EQ(BinaryNames(j.at("binaries").at("only_in_a")), c.binaries_only_a);
    EXPECT_EQ(BinaryNames(j.at("binaries").at("only_in_b")), c.binaries_only_b);
    // The 2 is the number of binaries in BaseRun. A binary found only in A is one fewer in common.
    EXPECT_EQ(Unsigned(j.at("binaries").at("same")), 2 - c.binaries_only_a.size());
    // Each launch of A is either matched or listed as only in A. The size is read after the row's
    // change to A was made.
    EXPECT_EQ(Unsigned(j.at("matched")), a.launches.size() - c.only_a.size());
    ASSERT_FALSE(d.result.out.empty());
    const std::string last = SplitLines(d.result.out).back();
    EXPECT_EQ(last, c.status == 0 ? "  result: the same" : "  result: the runs differ");
  }
}

TEST(Diff, TheTextSaysWhatChangedWithItsSizesAndTheTotals) {
  TempDir dir;
  SyntheticRun a = BaseRun();
  SyntheticRun b = BaseRun();
  // The insertion moves everything up by one, so the unnamed launch, at 4 in the base run, is
  // erased from position 5 below. One launch more and one fewer leave six on each side, while B's
  // bytes become 810 + 50 + 100 - 20 = 940.
  b.launches.insert(b.launches.begin(), {"warmup", false, 0, {{kInstr, 50}}});
  Launch(b, "matmul").files[0].second = 300;
  b.launches.erase(b.launches.begin() + 5);  // the unnamed launch
  b.first_binary_number = 7000;
  a.Write(dir / "a");
  b.Write(dir / "b");
  const ChildResult r = RunLauncher({"--diff", (dir / "a").string(), (dir / "b").string()});
  ASSERT_EQ(r.exit_code, 1) << r.Describe();
  // Each piece is looked for by itself, so the order within a piece is checked but not the order
  // of the pieces.
  for (const std::string& line : std::vector<std::string>{
           "vorkel-collect: comparison of two runs\n",
           "  kernels: 5 matched by kernel name and launch of that name, 1 only in A, 1 only in B\n"
           "  only in A:\n    (unnamed)#0  unnamed-launch-0  20 bytes\n"
           "  only in B:\n    warmup#0  warmup_0  50 bytes\n",
           // matmul was launch 2 in A and is launch 3 in B: matched all the same.
           "  trace sizes: 1 log file changed by more than 0%, the largest change first:\n"
           "    matmul#0  matmul_2 -> matmul_3  " +
               kInstr +
               "  200 bytes -> 300 bytes  +100 "
               "(+50.0%)\n",
           "  device binaries: 2 the same by content, 0 only in A, 0 only in B\n",
           "  totals: launches 6, the same; traces 810 bytes -> 940 bytes (+130 bytes); device "
           "binaries 2, the same\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  }

  // With the JSON on standard output, nothing else is there.
  const ChildResult json =
      RunLauncher({"--diff", (dir / "a").string(), (dir / "b").string(), "--json", "-"});
  // The status is that of the comparison here too. Parsing the whole of standard output is what
  // shows that no text is mixed into it.
  EXPECT_EQ(json.exit_code, 1);
  std::string error;
  const std::optional<Json> parsed = ParseJson(json.out, &error);
  ASSERT_TRUE(parsed) << error << "\n" << json.out;
  EXPECT_EQ(Changes(parsed->at("changed")),
            (std::vector<std::string>{"matmul#0 " + kInstr + " 200->300"}));
  // The percentage is taken of A's size: 100 more on 200 is 50%. The delta is in bytes, B less A.
  EXPECT_EQ(parsed->at("changed").at(0).at("relative_pct"), 50.0);
  EXPECT_EQ(parsed->at("changed").at(0).at("delta"), 100);

  // The JSON file's name takes placeholders, %p being the launcher's own process id as in a
  // report; a bad one is refused before anything is read.
  const fs::path json_dir = dir / "json";
  // A directory of its own, so that whatever is found in it afterwards was written by the
  // launcher.
  fs::create_directories(json_dir);
  const ChildResult named = RunLauncher({"--diff", (dir / "a").string(), (dir / "b").string(),
                                         "--json", (json_dir / "d-%p.json").string()});
  EXPECT_EQ(named.exit_code, 1) << named.Describe();
  std::vector<std::string> written;
  for (const fs::directory_entry& e : fs::directory_iterator(json_dir)) {
    written.push_back(e.path().filename().string());
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0], "d-%p.json");
  // Past "d-" only digits may stand before ".json", whose five characters give the expected
  // position: in "d-123.json", ten characters long, the first non-digit is at 5.
  EXPECT_EQ(written[0].find_first_not_of("0123456789", 2), written[0].size() - 5) << written[0];
  const ChildResult bad = RunLauncher(
      {"--diff", (dir / "a").string(), (dir / "b").string(), "--json", (json_dir / "x%").string()});
  // A bad command line has a status of its own, 125, apart from the 1 of runs that differ and the
  // 2 of a directory that cannot be compared. The message is one line and names the option.
  EXPECT_EQ(bad.exit_code, 125) << bad.Describe();
  EXPECT_EQ(SplitLines(bad.err).size(), 1u) << bad.err;
  EXPECT_EQ(bad.err.rfind("vorkel-collect: --json '", 0), 0u) << bad.err;
  EXPECT_FALSE(fs::exists(json_dir / "x%"));
}

// Each case spoils one directory and leaves the other whole, then runs the comparison with the
// spoilt one second and first, as either side must be checked alike.
TEST(Diff, TroubleWithEitherDirectoryEndsInStatusTwo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // lays out B
    // A part of the message. Most begin with the quote that closes the path, so the path itself,
    // which changes with the temporary directory, stays out of the table.
    const char* said;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "no data directory at '"},
      {"a file", [](const fs::path& b) { WriteFile(b, "not a directory"); },
       "' is not a directory"},
      {"a directory of something else",
       [](const fs::path& b) {
         fs::create_directories(b / "src");
         WriteFile(b / "notes.txt", "text");
       },
       "' is not a data directory: it holds no manifest, device binary or kernel directory"},
      {"a manifest line that does not parse",
       [](const fs::path& b) {
         BaseRun().Write(b);
         std::string text = ReadFile(b / layout::kManifestFileName);
         // Put in as the second line: the first, the run record, stays intact, so it is the broken
         // line alone that makes the manifest unreadable. An unreadable line must end the
         // comparison, not be skipped.
         text.insert(text.find('\n') + 1, "{\"type\": \"kernel\", \"dir\": \n");
         WriteFile(b / layout::kManifestFileName, text);
       },
       "' cannot be read whole: "},
      {"a manifest without a run record",
       [](const fs::path& b) {
         BaseRun().Write(b);
         const std::string text = ReadFile(b / layout::kManifestFileName);
         // Drops the first line, which holds the run record, and keeps the rest as it was.
         WriteFile(b / layout::kManifestFileName, text.substr(text.find('\n') + 1));
       },
       "' cannot be read whole: "},
      {"a manifest that is not a file",
       [](const fs::path& b) {
         BaseRun().Write(b);
         // A directory takes the manifest's place. It must be reported, not treated like a run
         // without a manifest, which would be compared from its files.
         fs::remove(b / layout::kManifestFileName);
         fs::create_directories(b / layout::kManifestFileName);
       },
       "' cannot be read whole: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BaseRun().Write(dir / "a");
    c.make(dir / "b");
    for (const bool b_first : {false, true}) {
      const Compared d = b_first ? Diff(dir / "b", dir / "a") : Diff(dir / "a", dir / "b");
      EXPECT_EQ(d.result.exit_code, 2) << d.result.Describe();
      EXPECT_EQ(d.result.out, "");
      EXPECT_NE(d.result.err.find(c.said), std::string::npos) << d.result.err;
      // The message must not put the blame on the whole directory. The closing quote is part of
      // what is searched for, so that only the path of "a" itself matches.
      EXPECT_EQ(d.result.err.find((dir / "a").string() + "'"), std::string::npos) << d.result.err;
      EXPECT_EQ(SplitLines(d.result.err).size(), 1u) << d.result.err;
    }
  }
  // An empty directory is the data directory of a run that collected nothing.
  TempDir dir;
  BaseRun().Write(dir / "a");
  fs::create_directories(dir / "empty");
  // Unlike the directory of something else above, an empty one is accepted: all six launches of
  // the base run are then only in B. Two empty ones compare the same.
  const Compared d = Diff(dir / "empty", dir / "a");
  EXPECT_EQ(d.result.exit_code, 1) << d.result.Describe();
  EXPECT_EQ(d.json.at("only_in_b").size(), 6u);
  EXPECT_EQ(Diff(dir / "empty", dir / "empty").result.exit_code, 0);
}

// The comparison's JSON never takes the place of a file of either run.
TEST(Diff, TheJsonMayNotOverwriteAFileOfEitherRun) {
  TempDir dir;
  BaseRun().Write(dir / "a");
  BaseRun().Write(dir / "b");
  const std::string manifest_b = ReadFile(dir / "b" / layout::kManifestFileName);
  // One target from each kind and side: A's manifest, B's manifest and a kernel log of B. The
  // contents are read before and after, because a refusal that came after the file was opened for
  // writing would already have emptied it.
  for (const fs::path& target :
       {dir / "a" / layout::kManifestFileName, dir / "b" / layout::kManifestFileName,
        dir / "b" / "add_0" / kInstr}) {
    SCOPED_TRACE(target.string());
    const std::string before = ReadFile(target);
    const ChildResult r = RunLauncher(
        {"--diff", (dir / "a").string(), (dir / "b").string(), "--json", target.string()});
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_NE(r.err.find("--json would overwrite the run's own file"), std::string::npos) << r.err;
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(ReadFile(target), before);
  }
  // Checked once more after all three attempts, against the text read before the first.
  EXPECT_EQ(ReadFile(dir / "b" / layout::kManifestFileName), manifest_b);
}

// Runs `program` through the launcher into `data`.
void Collect(const fs::path& data, const Args& program,
             const std::map<std::string, std::string>& env = {}) {
  // The log directory lies next to `data`, so two runs need different parents, as in "one/data"
  // and "two/data". This also creates the parent of `data`; `data` itself is left to the launcher.
  fs::create_directories(data.parent_path() / "camodel");
  Args args = {"--data-path",   data.string(),
               "--camodel-log", (data.parent_path() / "camodel").string(),
               "--no-summary",  "--"};
  // What follows the "--" is the program and its own arguments, so it has to come last.
  args.insert(args.end(), program.begin(), program.end());
  const ChildResult r = RunLauncher(args, env);
  // An ASSERT returns from this function only, which must therefore return void. The calling test
  // carries on with the failure recorded, and its later checks may then fail as a consequence.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
}

TEST(Diff, TwoRealRunsOfTheDemoAreTheSame) {
  TempDir dir;
  Collect(dir / "one" / "data", {VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS}, kDemoEnvironment);
  Collect(dir / "two" / "data", {VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS}, kDemoEnvironment);
  const Compared d = Diff(dir / "one" / "data", dir / "two" / "data");
  ASSERT_EQ(d.result.exit_code, 0) << d.result.Describe();
  // Two separate processes must agree on the kernel names and on how often each was launched for
  // all six to pair up.
  EXPECT_EQ(Unsigned(d.json.at("matched")), 6u);
  // The same binary registered twice, dumped under four time-stamped names in all.
  EXPECT_EQ(Unsigned(d.json.at("binaries").at("same")), 2u);
  EXPECT_TRUE(d.json.at("a").at("manifest").get<bool>());
}

// alpha, beta and alpha again launched on `stream`, which is synchronised.
Args ThreeLaunches(int stream) {
  const std::string s = std::to_string(stream);
  // Each function gets its number before it is launched by it: 0 is alpha and 1 is beta, so the
  // launches 0, 1, 0 are alpha#0, beta#0 and alpha#1. The stream is synchronised last, after
  // everything was put on it.
  return {ScenarioHost(),
          "bin",
          "0",
          VORKEL_TEST_DEMO_KERNELS,
          "func",
          "0",
          "alpha",
          "func",
          "1",
          "beta",
          "launch",
          "0",
          s,
          "launch",
          "1",
          s,
          "launch",
          "0",
          s,
          "sync",
          s};
}

TEST(Diff, RealCompressedRunsCompareByTheTracesTheyHold) {
  const Args program = ThreeLaunches(0);
  TempDir dir;
  const std::map<std::string, std::string> compress = {{layout::kCompressVariable, "zstd"}};
  Collect(dir / "plain" / "data", program);
  Collect(dir / "packed" / "data", program, compress);
  std::map<std::string, std::string> longer = compress;
  // Compressed like "packed", so the length of the traces is the only thing in which those two
  // runs differ.
  longer["STANDIN_TRACE_LINES"] = "40";
  Collect(dir / "longer" / "data", program, longer);
  // Makes sure that compression took place; otherwise the comparisons below would only set plain
  // files against plain files.
  ASSERT_TRUE(fs::exists(dir / "packed" / "data" / "alpha_0" / (kInstr + ".zst")));

  // With manifests the trace bytes are the uncompressed ones, whichever way they were stored.
  Compared d = Diff(dir / "plain" / "data", dir / "packed" / "data");
  EXPECT_EQ(d.result.exit_code, 0) << d.result.Describe();
  d = Diff(dir / "packed" / "data", dir / "longer" / "data");
  EXPECT_EQ(d.result.exit_code, 1) << d.result.Describe();
  // Three launches, each with one log per core file, and every one of them grew.
  EXPECT_EQ(d.json.at("changed").size(), 3 * CoreFiles().size());
  // Files are named as they would be uncompressed, or a plain and a packed run could not be
  // matched file by file.
  for (const Json& change : d.json.at("changed")) {
    EXPECT_EQ(Text(change.at("file")).find(".zst"), std::string::npos) << change.dump();
  }

  // Without them, what the compressed files hold is read from them: the same comparison.
  const Json with_manifests = d.json.at("changed");
  for (const char* run : {"plain", "packed", "longer"}) {
    fs::remove(dir / run / "data" / layout::kManifestFileName);
  }
  d = Diff(dir / "plain" / "data", dir / "packed" / "data");
  EXPECT_EQ(d.result.exit_code, 0) << d.result.Describe();
  d = Diff(dir / "packed" / "data", dir / "longer" / "data");
  EXPECT_EQ(d.result.exit_code, 1) << d.result.Describe();
  EXPECT_FALSE(d.json.at("a").at("manifest").get<bool>());
  EXPECT_EQ(d.json.at("changed"), with_manifests);
}

// Contents: a log file of the same size in both runs whose trace differs is told by its hash,
// recorded by the collector while it copied the section, or taken from the file where there is
// none (decompressed when compressed). Real runs of the scenario host: the stand-in's traces
// name the stream, and streams 0 and 1 (0x5000 and 0x5100) are texts of one length.
struct ContentCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  int b_stream;     // B's stream; A launches on stream 0
  bool a_manifest;  // else A's manifest is removed, and its files are hashed
  bool b_manifest;
  bool b_compressed;  // B's kernel log files are zstd frames
  int status;         // of the comparison
  size_t contents;    // log files of the same size that differ
};

// Holds nothing; TEST_P needs a class to hang the parameter on.
class DiffContents : public ::testing::TestWithParam<ContentCase> {};

TEST_P(DiffContents, LogFilesOfTheSameSizeAreComparedByTheirTraces) {
  const ContentCase& c = GetParam();

  TempDir dir;
  Collect(dir / "a" / "data", ThreeLaunches(0));
  // Only B is ever compressed; A's files are plain in all the rows.
  std::map<std::string, std::string> env;
  if (c.b_compressed) {
    env[layout::kCompressVariable] = "zstd:1";
  }
  Collect(dir / "b" / "data", ThreeLaunches(c.b_stream), env);
  // The collector recorded every kernel file's hash.
  const std::string manifest = ReadFile(dir / "a" / "data" / layout::kManifestFileName);
  EXPECT_NE(manifest.find(std::string("\"") + manifest::key::kHash + "\":\""), std::string::npos);
  // Removed after the run is complete, so the log files are the very ones the manifest described;
  // only the source of the hashes changes.
  if (!c.a_manifest) {
    fs::remove(dir / "a" / "data" / layout::kManifestFileName);
  }
  if (!c.b_manifest) {
    fs::remove(dir / "b" / "data" / layout::kManifestFileName);
  }
  const Compared d = Diff(dir / "a" / "data", dir / "b" / "data");
  EXPECT_EQ(d.result.exit_code, c.status) << d.result.Describe();
  // The sizes must be equal, or the files would be listed as changed in size and the comparison of
  // contents would not be what is tested.
  EXPECT_EQ(d.json.at("changed").size(), 0u) << d.json.dump(1);
  ASSERT_EQ(d.json.at("contents").size(), c.contents) << d.json.dump(1);
  for (const Json& change : d.json.at("contents")) {
    EXPECT_NE(Text(change.at("a_hash")), Text(change.at("b_hash")));
    EXPECT_EQ(Text(change.at("file")).find(".zst"), std::string::npos) << change.dump();
  }
  // Totals per kernel name: each launch's files, all of them changed or none.
  ASSERT_EQ(d.json.at("kernel_names").size(), 2u);
  for (const Json& name : d.json.at("kernel_names")) {
    // ThreeLaunches launches alpha twice and beta once.
    const uint64_t launches = Text(name.at("kernel")) == "alpha" ? 2 : 1;
    EXPECT_EQ(Unsigned(name.at("a_launches")), launches);
    // A third of the total is the number of log files in one launch. With n core files the total
    // is 3n, so alpha must show 2n and beta n; when nothing differs, both show 0.
    EXPECT_EQ(Unsigned(name.at("contents_changed")), c.contents / 3 * launches) << name.dump();
    EXPECT_EQ(Unsigned(name.at("a_bytes")), Unsigned(name.at("b_bytes")));
  }
  if (c.contents > 0) {
    EXPECT_NE(d.result.out.find("  trace contents: " + std::to_string(c.contents) +
                                " log files of the same size differ:\n    alpha#0  alpha_0  "),
              std::string::npos)
        << d.result.out;
  } else {
    // The line is printed for a count of zero as well, so a reader can tell that the contents were
    // compared.
    EXPECT_NE(d.result.out.find("  trace contents: 0 log files of the same size differ\n"),
              std::string::npos)
        << d.result.out;
  }
}

// The rows mix where each side's hash comes from: the manifest, a plain file or a compressed one.
// The last row sets B's recorded hashes, of a compressed run, against hashes of A's plain files;
// they agree only if the recorded hash is that of the uncompressed trace.
INSTANTIATE_TEST_SUITE_P(
    Runs, DiffContents,
    ::testing::Values(
        ContentCase{"OtherStreamRecorded", 1, true, true, false, 1, 3 * CoreFiles().size()},
        ContentCase{"OtherStreamHashedFromTheFiles", 1, false, false, false, 1,
                    3 * CoreFiles().size()},
        ContentCase{"OtherStreamCompressedAndHashed", 1, false, false, true, 1,
                    3 * CoreFiles().size()},
        ContentCase{"OtherStreamCompressedRecorded", 1, true, true, true, 1,
                    3 * CoreFiles().size()},
        // What the collector recorded is what the file gives: runs alike compare the same.
        ContentCase{"SameRecordedAgainstHashed", 0, true, false, false, 0, 0},
        ContentCase{"SameCompressedAgainstPlainHashed", 0, false, false, true, 0, 0},
        ContentCase{"SameCompressedRecordedAgainstHashed", 0, false, true, true, 0, 0}),
    [](const ::testing::TestParamInfo<ContentCase>& row) { return std::string(row.param.name); });

// The text lists at most --diff-limit entries of each list, 20 unless it says, and counts them
// all; the JSON lists them all.
TEST(Diff, TheTextIsBoundedAndCountsEverything) {
  TempDir dir;
  SyntheticRun a = BaseRun();
  SyntheticRun b = BaseRun();
  // Gives two lists of 30: "extra" is on both sides with sizes 10 and 11, "later" is only in B.
  // The two alternate in B, so the extras lie at other positions than in A and are still paired by
  // name and count.
  for (int i = 0; i < 30; ++i) {
    a.launches.push_back({"extra", false, 0, {{kInstr, 10}}});
    b.launches.push_back({"extra", false, 0, {{kInstr, 11}}});
    b.launches.push_back({"later", false, 0, {{kInstr, 12}}});
  }
  a.Write(dir / "a");
  b.Write(dir / "b");
  const struct {
    Args extra;
    // Entries expected in each of the two lists: the limit, or 30 where the limit is larger than
    // the list.
    size_t listed;
  } cases[] = {{{}, 20},
               {{"--diff-limit", "5"}, 5},
               {{"--diff-limit", "0"}, 0},
               {{"--diff-limit", "100"}, 30}};
  for (const auto& limit : cases) {
    SCOPED_TRACE(::testing::PrintToString(limit.extra));
    const Compared d = Diff(dir / "a", dir / "b", limit.extra);
    ASSERT_EQ(d.result.exit_code, 1) << d.result.Describe();
    // The JSON is checked under every limit, since the option bounds only the text.
    EXPECT_EQ(d.json.at("only_in_b").size(), 30u);
    EXPECT_EQ(d.json.at("changed").size(), 30u);
    const std::string& out = d.result.out;
    size_t later = 0;
    size_t extra = 0;
    for (const std::string& line : SplitLines(out)) {
      // rfind from position 0 tests the beginning of the line. The "#" picks the entries of
      // launches and leaves out the lines of the kernel names, where the name is followed by two
      // spaces.
      later += line.rfind("    later#", 0) == 0 ? 1 : 0;
      extra += line.rfind("    extra#", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(later, limit.listed) << out;
    EXPECT_EQ(extra, limit.listed) << out;
    // Says how many were left out: a limit of 5 gives "... and 25 more". With a limit of 100
    // nothing is cut, so there is no such line to look for.
    if (limit.listed < 30) {
      EXPECT_NE(out.find("    ... and " + std::to_string(30 - limit.listed) +
                         " more (--diff-limit N lists more)\n"),
                std::string::npos)
          << out;
    }
    // 36 are the base run's six and the 30 extras. The counts stay complete even with a limit of
    // 0.
    EXPECT_NE(out.find("  kernels: 36 matched by kernel name and launch of that name, 0 only in "
                       "A, 30 only in B\n"),
              std::string::npos)
        << out;
    if (limit.listed == 0) {
      continue;  // the kernel names are a list like the others
    }
    // The totals add up all launches of a name, listed or not: 30 times 10 and 30 times 11 bytes
    // here, 30 times 12 for "later" below. Both names must also appear under the limit of 5, so
    // they have to rank among the first five.
    EXPECT_NE(out.find("    extra  launches 30; traces 300 bytes -> 330 bytes; 30 sizes changed\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    later  launches 0 -> 30; traces 0 bytes -> 360 bytes; 30 only in B\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace vorkel::test
