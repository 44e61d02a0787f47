// A full demo run, with the collector preloaded, leaks nothing: under Valgrind's leak check in
// a plain build (skipped when Valgrind is not installed), under LeakSanitizer in a build with
// the address sanitizer. The run ends normally, so Unload has destroyed the collector before
// the check; what is still reachable then must all belong to the stand-in runtime, which keeps
// its state for the life of the process.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;

namespace {

const char kUnloadLine[] = "SimCollector is automatically de-initialized in sim_init.cpp:Unload";

// The loss records of Valgrind's report whose kind is `kind`, each with its stack.
std::vector<std::string> LossRecords(const std::string& err, const std::string& kind) {
  std::vector<std::string> records;
  bool in_record = false;
  for (const std::string& line : vorkel::test::SplitLines(err)) {
    const size_t text = line.find("== ");
    const std::string body = text == std::string::npos ? line : line.substr(text + 3);
    if (body.find(" " + kind + " in loss record ") != std::string::npos) {
      records.push_back(body);
      in_record = true;
    } else if (in_record && !body.empty()) {
      records.back() += "\n" + body;
    } else {
      in_record = false;
    }
  }
  return records;
}

TEST(Leaks, FullDemoRunLeaksNothingAfterUnload) {
  const bool address_sanitizer =
      std::string(VORKEL_TEST_SANITIZE).find("address") != std::string::npos;
  const std::string valgrind = vorkel::test::OnPath("valgrind");
  if (vorkel::robust::kSanitized && !address_sanitizer) {
    GTEST_SKIP() << "neither Valgrind nor LeakSanitizer can watch a build with "
                 << VORKEL_TEST_SANITIZE;
  }
  if (!vorkel::robust::kSanitized && valgrind.empty()) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const vorkel::test::RunDirs dirs;
  vorkel::test::ChildOptions options;
  options.env = dirs.Env("2", "launch");
  options.timeout_seconds = 300;
  if (address_sanitizer) {
    options.argv = {VORKEL_TEST_DEMO_HOST, VORKEL_TEST_DEMO_BINARY};
    options.env["ASAN_OPTIONS"] = "detect_leaks=1";
  } else {
    options.argv = {valgrind,
                    "--leak-check=full",
                    "--show-leak-kinds=all",
                    "--errors-for-leak-kinds=definite,indirect",
                    "--error-exitcode=99",
                    VORKEL_TEST_DEMO_HOST,
                    VORKEL_TEST_DEMO_BINARY};
  }

  const ChildResult r = vorkel::test::RunChild(options);

  ASSERT_TRUE(r.exited && !r.timed_out) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(kUnloadLine), std::string::npos) << r.err;
  // The demo did its whole job: its kernels were collected.
  EXPECT_GE(vorkel::robust::KernelDirectories(dirs.data()).size(), 6u);
  if (address_sanitizer) {
    EXPECT_EQ(vorkel::robust::SanitizerReports(r.err), std::vector<std::string>{});
    vorkel::robust::Figures("leaks: a full demo run under LeakSanitizer, none found");
    return;
  }
  EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
  EXPECT_EQ(LossRecords(r.err, "definitely lost"), std::vector<std::string>{});
  EXPECT_EQ(LossRecords(r.err, "indirectly lost"), std::vector<std::string>{});
  EXPECT_EQ(LossRecords(r.err, "possibly lost"), std::vector<std::string>{});
  const std::vector<std::string> reachable = LossRecords(r.err, "still reachable");
  for (const std::string& record : reachable) {
    EXPECT_TRUE(record.find("(runtime.cpp:") != std::string::npos ||
                record.find("libvorkel_standin_runtime") != std::string::npos)
        << "the collector still holds memory after Unload:\n"
        << record;
  }
  vorkel::robust::Figures(
      "leaks: a full demo run under Valgrind: no block lost; %zu still reachable, all of the "
      "stand-in runtime",
      reachable.size());
}

}  // namespace
