// The launcher's command line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/options.h"

namespace vorkel::launcher {
namespace {

using Args = std::vector<std::string>;

// What is wrong with the command line, or "" when it is sound.
std::string ErrorOf(const Result<Options>& r) {
  // A successful parse maps to the empty string, so one comparison covers both outcomes: `""`
  // means the options may be read, and any other text is the reason for the refusal.
  return r ? "" : r.failure().message;
}

// Both spellings of a value are mixed here, the next word and `=`. The `-1` after `--log-level`
// shows that an option which needs a value takes the next word even when it begins with a dash.
TEST(Options, ProgramAndSettings) {
  const Result<Options> r =
      ParseOptions({"--data-path", "/d", "--camodel-log=/c", "--log-level", "-1", "--section-order",
                    "launch", "--no-manifest", "--no-summary", "--json", "s.json", "--library",
                    "/l.so", "--", "prog", "--data-path", "x"});
  // This has to be an ASSERT: the next line dereferences the result, which holds no options when
  // parsing failed.
  ASSERT_EQ(ErrorOf(r), "");
  const Options& o = *r;
  EXPECT_EQ(o.data_path, "/d");
  EXPECT_EQ(o.camodel_log, "/c");
  EXPECT_EQ(o.log_level, "-1");
  EXPECT_EQ(o.section_order, "launch");
  EXPECT_FALSE(o.manifest);
  EXPECT_FALSE(o.summary);
  EXPECT_EQ(o.json, "s.json");
  EXPECT_EQ(o.library, "/l.so");
  // Everything after "--" is the program's, its own options included.
  EXPECT_EQ(o.program, (Args{"prog", "--data-path", "x"}));
}

// Without `--`, the first word that is not an option ends the launcher's own options. `--summary`
// is read as the launcher's, `./host` starts the program, and the `--help` behind it belongs to
// the program, so `help` stays false.
TEST(Options, TheProgramStartsAtTheFirstArgumentThatIsNoOption) {
  const Result<Options> r = ParseOptions({"--summary", "./host", "--help", "-"});
  ASSERT_EQ(ErrorOf(r), "");
  EXPECT_TRUE(r->summary);
  EXPECT_FALSE(r->help);
  EXPECT_EQ(r->program, (Args{"./host", "--help", "-"}));
  EXPECT_FALSE(r->data_path);  // not given: the user's variable stays as it is
  EXPECT_FALSE(r->section_order);
  EXPECT_TRUE(r->manifest);  // the summary is made from it unless told otherwise
}

// The on/off flag and the style are separate settings, and later options override earlier ones.
// `--summary=full` sets both, while `--no-summary` clears the flag and leaves the style alone. So
// `--summary=full --no-summary` ends as {false, kFull}, and the reverse order ends as {true,
// kFull}.
TEST(Options, TheSummaryIsCompactUnlessFullIsAskedFor) {
  const std::pair<Args, std::pair<bool, TextStyle>> cases[] = {
      {{"p"}, {true, TextStyle::kCompact}},
      {{"--summary=full", "p"}, {true, TextStyle::kFull}},
      {{"--summary=full", "--summary=compact", "p"}, {true, TextStyle::kCompact}},
      {{"--no-summary", "--summary=full", "p"}, {true, TextStyle::kFull}},
      {{"--summary=full", "--no-summary", "p"}, {false, TextStyle::kFull}},
  };
  for (const auto& [args, expected] : cases) {
    // The rows share these checks, so the arguments are printed with a failure to tell which row
    // it was.
    const Result<Options> r = ParseOptions(args);
    ASSERT_EQ(ErrorOf(r), "") << ::testing::PrintToString(args);
    EXPECT_EQ(r->summary, expected.first) << ::testing::PrintToString(args);
    EXPECT_EQ(r->summary_style, expected.second) << ::testing::PrintToString(args);
  }
  // "--summary" alone takes no value: the word after it is the program.
  EXPECT_EQ(ParseOptions({"--summary", "full"})->program, Args{"full"});
}

// A program is required for a run, but these forms are complete without one: a report, the help
// and the version.
TEST(Options, ReportAloneAndHelpWithoutProgram) {
  EXPECT_EQ(ErrorOf(ParseOptions({"--report", "/d", "--camodel-log", "/c"})), "");
  // A report runs no program whose output the JSON could be mixed into.
  EXPECT_EQ(ErrorOf(ParseOptions({"--report", "/d", "--json", "-"})), "");
  EXPECT_TRUE(ParseOptions({"--help"})->help);
  EXPECT_TRUE(ParseOptions({"--version"})->version);
}

TEST(Options, ViewsGoWithARunOrAReportAndTheDiffTakesTwoDirectories) {
  // Not const, because the same variable takes the results of the two `--diff` parses further
  // down.
  Result<Options> r = ParseOptions({"--trace-events", "t.json", "--html=p.html", "--", "prog"});
  ASSERT_EQ(ErrorOf(r), "");
  EXPECT_EQ(r->trace_events, "t.json");
  EXPECT_EQ(r->html, "p.html");
  EXPECT_EQ(r->program, Args{"prog"});
  EXPECT_EQ(ErrorOf(ParseOptions({"--report", "/d", "--html", "p.html", "--trace-events", "t"})),
            "");
  // The two directories come right after --diff; the options go on after them.
  r = ParseOptions({"--diff", "/a", "/b", "--diff-threshold", "2.5", "--json", "-"});
  ASSERT_EQ(ErrorOf(r), "");
  // `diff` is empty unless the option was given, so its presence is asserted before the pair
  // inside it is read.
  ASSERT_TRUE(r->diff);
  EXPECT_EQ(r->diff->first, "/a");
  EXPECT_EQ(r->diff->second, "/b");
  // 2.5 has an exact binary representation, so comparing the parsed number for equality is sound
  // here.
  EXPECT_EQ(r->threshold_pct, 2.5);
  EXPECT_EQ(r->json, "-");
  r = ParseOptions({"--json", "d.json", "--diff", "--b", "-"});  // names are taken as they come
  ASSERT_EQ(ErrorOf(r), "");
  EXPECT_EQ(r->diff->first, "--b");
  EXPECT_EQ(r->diff->second, "-");
  // Without `--diff-threshold` the value is 0, the lowest percentage that the option itself
  // accepts.
  EXPECT_EQ(r->threshold_pct, 0);
}

TEST(Options, MistakesAreRefusedWithAReason) {
  const char* const kDiffRunsNothing =
      "--diff runs nothing: --kernel-name, --kernel-exclude, --launch-skip, --launch-count, "
      "--compress, --append, --clear-logs, --camodel-log-made-at-start, --on-interrupt and "
      "--no-progress are for a run";
  const std::pair<Args, const char*> cases[] = {
      {{}, "no program given"},
      {{"--"}, "no program given"},
      {{"--data-path"}, "--data-path needs a value"},
      {{"--data-path", "", "p"}, "--data-path needs a non-empty value"},
      {{"--json=", "p"}, "--json needs a non-empty value"},
      {{"--log-level", "two", "p"}, "--log-level needs a whole number, not 'two'"},
      {{"--log-level", "2x", "p"}, "--log-level needs a whole number, not '2x'"},
      {{"--log-level", "-", "p"}, "--log-level needs a whole number, not '-'"},
      {{"--frobnicate", "p"}, "unknown option '--frobnicate'"},
      {{"-x", "p"}, "unknown option '-x'"},
      {{"--report", "/d", "p"}, "--report summarises a data directory and runs no program"},
      {{"--report", "/d", "--data-path", "/e"},
       "--report takes no --data-path, --log-level, --library, --section-order or "
       "--no-manifest"},
      {{"--report", "/d", "--no-manifest"},
       "--report takes no --data-path, --log-level, --library, --section-order or "
       "--no-manifest"},
      {{"--section-order", "sideways", "p"},
       "--section-order takes auto, launch or stream, not 'sideways'"},
      {{"--section-order=Launch", "p"},
       "--section-order takes auto, launch or stream, not 'Launch'"},
      {{"--summary=short", "p"}, "--summary takes compact or full, not 'short'"},
      {{"--summary=", "p"}, "--summary takes compact or full, not ''"},
      {{"--json", "-", "p"},
       "--json - would mix the summary into the program's own standard output; give a file"},
      {{"--json=-", "--no-summary", "p"},
       "--json - would mix the summary into the program's own standard output; give a file"},
      {{"--diff"}, "--diff needs two data directories"},
      {{"--diff", "/a"}, "--diff needs two data directories"},
      {{"--diff", "", "/b"}, "--diff needs two non-empty directory names"},
      {{"--diff", "/a", "/b", "p"}, "--diff compares two data directories and runs no program"},
      {{"--diff", "/a", "/b", "--report", "/d"},
       "--diff compares two data directories and runs no program"},
      {{"--diff", "/a", "/b", "--data-path", "/d"},
       "--diff takes only --json, --diff-threshold, --diff-limit and --force"},
      {{"--diff", "/a", "/b", "--html", "p.html"},
       "--diff takes only --json, --diff-threshold, --diff-limit and --force"},
      // A comparison runs nothing, so the options of a run are refused with it.
      {{"--diff", "/a", "/b", "--clear-logs"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--camodel-log-made-at-start"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--append"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--kernel-name", "add"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--kernel-exclude", "add"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--launch-skip", "1"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--launch-count", "1"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--compress", "zstd"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--on-interrupt", "pass"}, kDiffRunsNothing},
      {{"--diff", "/a", "/b", "--no-progress"}, kDiffRunsNothing},
      {{"--diff-threshold", "5", "p"}, "--diff-threshold goes with --diff"},
      {{"--diff", "/a", "/b", "--diff-threshold", "-1"},
       "--diff-threshold needs a percentage of 0 or more, not '-1'"},
      {{"--diff", "/a", "/b", "--diff-threshold", "5%"},
       "--diff-threshold needs a percentage of 0 or more, not '5%'"},
      {{"--diff", "/a", "/b", "--diff-threshold=nan"},
       "--diff-threshold needs a percentage of 0 or more, not 'nan'"},
      {{"--html", "-", "p"}, "--trace-events and --html write to a file, not to standard output"},
      {{"--report", "/d", "--trace-events", "-"},
       "--trace-events and --html write to a file, not to standard output"},
      {{"--no-manifest", "--trace-events", "t.json", "p"},
       "--trace-events needs the collector's manifest, which --no-manifest turns off"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(ErrorOf(ParseOptions(args)), error) << ::testing::PrintToString(args);
  }
}

// The one-letter options, as command-line profilers spell them: the value as the next argument
// or joined to the letter, exactly as the long option would have it.
struct ShortCase {
  const char* name;
  Args args;
  std::optional<std::string> Options::*field;
  const char* value;
};

class ShortOptions : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortOptions, TakeTheirValueAsTheLongOnesDo) {
  const ShortCase& c = GetParam();
  Args args = c.args;
  args.push_back("prog");
  const Result<Options> r = ParseOptions(args);
  ASSERT_EQ(ErrorOf(r), "") << ::testing::PrintToString(args);
  EXPECT_EQ((*r).*(c.field), c.value);
  EXPECT_EQ(r->program, Args{"prog"});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ShortOptions,
    ::testing::Values(ShortCase{"OSeparate", {"-o", "/d"}, &Options::data_path, "/d"},
                      ShortCase{"OJoined", {"-o/d"}, &Options::data_path, "/d"},
                      // Joined, the rest of the argument is the value as it is, "=" and all.
                      ShortCase{"OJoinedEquals", {"-o=d"}, &Options::data_path, "=d"},
                      ShortCase{
                          "KSeparate", {"-k", "add_custom"}, &Options::kernel_name, "add_custom"},
                      ShortCase{"KJoined", {"-kadd"}, &Options::kernel_name, "add"},
                      ShortCase{"SSeparate", {"-s", "3"}, &Options::launch_skip, "3"},
                      ShortCase{"SJoined", {"-s3"}, &Options::launch_skip, "3"},
                      ShortCase{"CSeparate", {"-c", "10"}, &Options::launch_count, "10"},
                      ShortCase{"CJoined", {"-c10"}, &Options::launch_count, "10"},
                      // A value that looks like an option is still the value.
                      ShortCase{"OValueLikeAnOption", {"-o", "-f"}, &Options::data_path, "-f"}),
    [](const ::testing::TestParamInfo<ShortCase>& param) { return std::string(param.param.name); });

TEST(Options, ForceAndTheShortFormsThatAreRefused) {
  EXPECT_TRUE(ParseOptions({"-f", "prog"})->force);
  EXPECT_TRUE(ParseOptions({"--force", "prog"})->force);
  EXPECT_FALSE(ParseOptions({"prog"})->force);
  const std::pair<Args, const char*> refused[] = {
      {{"-o"}, "-o needs a value"},
      {{"-o", ""}, "-o needs a non-empty value"},
      {{"-x", "prog"}, "unknown option '-x'"},
      // Letters are not bundled: "-fk" is no "-f -k".
      {{"-fk", "a", "prog"}, "unknown option '-fk'"},
      {{"-k", "a"}, "no program given"},
  };
  for (const auto& [args, said] : refused) {
    EXPECT_EQ(ErrorOf(ParseOptions(args)), said) << ::testing::PrintToString(args);
  }
}

TEST(Options, TheDiffLimitIsAWholeNumberAndGoesWithTheDiff) {
  EXPECT_EQ(ParseOptions({"--diff", "a", "b"})->diff_lines, kDefaultDiffLimit);
  EXPECT_EQ(ParseOptions({"--diff", "a", "b", "--diff-limit", "0"})->diff_lines, 0u);
  EXPECT_EQ(ParseOptions({"--diff", "a", "b", "--diff-limit=7", "-f"})->diff_lines, 7u);
  for (const char* bad : {"-1", "x", "1.5", "99999999999999999999999"}) {
    EXPECT_NE(ErrorOf(ParseOptions({"--diff", "a", "b", "--diff-limit", bad}))
                  .find("--diff-limit needs a whole number"),
              std::string::npos)
        << bad;
  }
  EXPECT_EQ(ErrorOf(ParseOptions({"--diff-limit", "3", "prog"})), "--diff-limit goes with --diff");
}

}  // namespace
}  // namespace vorkel::launcher
