// The entry points forward every call unchanged and return the runtime's result unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::RunChild;
using vorkel::test::RunScenario;
using vorkel::test::SplitLines;
using vorkel::test::TempDir;

// Lines of the host's output that report runtime calls.
std::vector<std::string> CallLines(const std::string& out) {
  std::vector<std::string> calls;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind("rt", 0) == 0) {
      calls.push_back(line);
    }
  }
  return calls;
}

TEST(Interposition, ArgumentsAndResultsPassThroughUnchanged) {
  TempDir dir;
  const std::string object = (dir / "image.bin").string();
  vorkel::test::WriteFile(object, std::string("\x7f"
                                              "ELF not really an object",
                                              25));
  const std::vector<std::string> scenario = {"bin",     "0",       object,
                                             "all",     "1",       object,
                                             "all",     "2",       object,
                                             "func",    "1",       "k",
                                             "func",    "2",       "j",
                                             "launch",  "1",       "0",
                                             "launch",  "2",       "1",
                                             "flaunch", "1",       "2",
                                             "hlaunch", "1",       "18446744073709551615",
                                             "0",       "hlaunch", "1",
                                             "0",       "3",       "sync",
                                             "0",       "sync",    "null",
                                             "tsync",   "1",       "-2",
                                             "tsync",   "2",       "2147483647",
                                             "tsync",   "0",       "5",
                                             "devsync", "devsync"};
  // Failures, the time-out code and codes of the full 32-bit range, on chosen calls.
  const std::string results =
      "rtDevBinaryRegister@1=100000,rtRegisterAllKernel@2=3,rtFunctionRegister@2=-7,"
      "rtKernelLaunch@2=7,rtKernelLaunchWithFlagV2=2147483647,rtKernelLaunchWithHandleV2@1=-"
      "2147483648,"
      "rtStreamSynchronize@2=9,rtStreamSynchronizeWithTimeout@1=507046,"
      "rtStreamSynchronizeWithTimeout@3=507045,rtDeviceSynchronize@2=-1";
  for (bool preload : {false, true}) {
    const std::string call_log = (dir / (preload ? "calls-preloaded" : "calls-bare")).string();
    const ChildResult r = RunScenario(scenario,
                                      {{"STANDIN_CALL_LOG", call_log},
                                       {"STANDIN_RESULTS", results},
                                       {"STANDIN_SIMULATOR", "off"},
                                       {"VORKEL_DATA_PATH", (dir / "data").string()},
                                       {"VORKEL_CAMODEL_LOG", dir.str()},
                                       {"VORKEL_LOG_LEVEL", "3"}},
                                      preload);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    // What the host passed and got back is exactly what the runtime received and returned.
    const std::vector<std::string> passed = CallLines(r.out);
    EXPECT_EQ(passed, SplitLines(ReadFile(call_log))) << (preload ? "preloaded" : "bare");
    const std::vector<std::string> expected_results = {
        "100000", "0", "3", "0",      "-7", "0",      "7", "2147483647", "-2147483648",
        "0",      "0", "9", "507046", "0",  "507045", "0", "-1"};
    ASSERT_EQ(passed.size(), expected_results.size()) << r.out;
    for (size_t i = 0; i < passed.size(); ++i) {
      const std::string suffix = " -> " + expected_results[i];
      EXPECT_EQ(passed[i].substr(passed[i].size() - std::min(passed[i].size(), suffix.size())),
                suffix)
          << passed[i];
    }
    // The 64-bit key, the 32-bit time-out and the unsigned widths arrive whole.
    EXPECT_NE(r.out.find("rtKernelLaunchWithHandleV2 0x7e570010 0xffffffffffffffff 0xb10cd1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("rtStreamSynchronizeWithTimeout 0x5100 0xfffffffe -> 507046"),
              std::string::npos);
    EXPECT_NE(r.out.find("rtFunctionRegister"), std::string::npos);
    EXPECT_NE(r.out.find(" 0xffffffff -> -7"), std::string::npos);
    if (preload) {
      EXPECT_TRUE(r.Has("WARNING", "rtFunctionRegister returned error code -7"));
    }
  }
}

TEST(Interposition, FirstCallIsNeverAnnouncedLaterOnesAre) {
  struct Case {
    std::vector<std::string> scenario;
    int announced;
  } cases[] = {
      // The first call creates the collector only after its own level test.
      {{"func", "1", "a", "launch", "1", "0", "launch", "1", "0"}, 2},
      {{"launch", "1", "0", "launch", "1", "0"}, 1},
      // A failed first call records nothing, so it creates no collector either, and the
      // next call is still judged against level 0.
      {{"result", "rtKernelLaunch", "1", "7", "launch", "1", "0", "launch", "1", "0", "launch", "1",
        "0"},
       1},
  };
  for (const auto& c : cases) {
    const ChildResult r =
        RunScenario(c.scenario, {{"VORKEL_LOG_LEVEL", "2"}, {"STANDIN_SIMULATOR", "off"}});
    const auto info = r.Messages("INFO");
    EXPECT_EQ(std::count(info.begin(), info.end(), "rtKernelLaunch called"), c.announced) << r.err;
    EXPECT_EQ(std::count(info.begin(), info.end(), "rtFunctionRegister called"), 0);
  }
}

TEST(Interposition, AnnouncementPrecedesTheRuntimeAlsoWhenItFails) {
  const ChildResult r = RunScenario(
      {"func", "1", "a", "result", "rtKernelLaunch", "1", "7", "launch", "1", "0", "devsync"},
      {{"VORKEL_LOG_LEVEL", "2"}, {"STANDIN_ECHO", "1"}, {"STANDIN_SIMULATOR", "off"}});
  const std::vector<std::string> lines = SplitLines(r.err);
  auto at = [&](const std::string& fragment) {
    return std::find_if(
               lines.begin(), lines.end(),
               [&](const std::string& l) { return l.find(fragment) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("rtKernelLaunch called"), at("standin: rtKernelLaunch -> 7")) << r.err;
  EXPECT_LT(at("rtDeviceSynchronize called"), at("standin: rtDeviceSynchronize -> 0")) << r.err;
}

TEST(Interposition, MissingRuntimeStopsWithTheNamedCondition) {
  const struct {
    const char* function;
    const char* prototype;
  } cases[] = {
      {"rtDevBinaryRegister", "rtError_t rtDevBinaryRegister(const rtDevBinary_t*, void**)"},
      {"rtFunctionRegister",
       "rtError_t rtFunctionRegister(void*, const void*, const char_t*, const void*, uint32_t)"},
      {"rtRegisterAllKernel", "rtError_t rtRegisterAllKernel(const rtDevBinary_t*, void**)"},
      {"rtKernelLaunch",
       "rtError_t rtKernelLaunch(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, "
       "rtStream_t)"},
      {"rtKernelLaunchWithHandleV2",
       "rtError_t rtKernelLaunchWithHandleV2(void*, uint64_t, uint32_t, rtArgsEx_t*, "
       "rtSmDesc_t*, rtStream_t, const rtTaskCfgInfo_t*)"},
      {"rtKernelLaunchWithFlagV2",
       "rtError_t rtKernelLaunchWithFlagV2(const void*, uint32_t, rtArgsEx_t*, rtSmDesc_t*, "
       "rtStream_t, uint32_t, const rtTaskCfgInfo_t*)"},
      {"rtStreamSynchronize", "rtError_t rtStreamSynchronize(rtStream_t)"},
      {"rtDeviceSynchronize", "rtError_t rtDeviceSynchronize()"},
      {"rtStreamSynchronizeWithTimeout",
       "rtError_t rtStreamSynchronizeWithTimeout(rtStream_t, int32_t)"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.argv = {VORKEL_TEST_ORPHAN_HOST, c.function};
    options.preload = false;
    const ChildResult r = RunChild(options);
    EXPECT_FALSE(r.exited) << c.function << "\n" << r.Describe();
    EXPECT_EQ(r.term_signal, SIGABRT) << c.function;
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << c.function;
    const std::string expected = std::string(": ") + c.prototype + ": Assertion `" + c.function +
                                 "_orig != nullptr' failed.";
    EXPECT_NE(r.err.find("sim_runtime.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  }
}

}  // namespace
