// Launch recording: unique names, the counter, and the choice of a kernel by tiling key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "collector/selection.h"
#include "contract/data_layout.h"
#include "tests/support/hosts.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

rtStream_t Stream(int n) {
  return vorkel::test::StreamHandle(n);
}

class LaunchTest : public testing::Test {
 protected:
  void SetUp() override { vorkel_log_level.store(1); }
  void TearDown() override { vorkel_log_level.store(0); }
  Collector registry_;
  char stubs_[4] = {};
  char handle_ = 0;
};

TEST_F(LaunchTest, UniqueNamesCountLaunchesAcrossStreams) {
  registry_.AddKernelStubName(&stubs_[0], "a");
  registry_.AddKernelStubName(&stubs_[1], "b");
  registry_.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  registry_.AddKernelByStub(Stream(1), &stubs_[1], nullptr);
  registry_.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  registry_.AddKernelByStub(nullptr, &stubs_[1], nullptr);  // the null stream is a stream too
  const auto launches = registry_.Snapshot().launches;
  EXPECT_EQ(launches.at(Stream(0)), (std::vector<std::string>{"a_0", "a_2"}));
  EXPECT_EQ(launches.at(Stream(1)), (std::vector<std::string>{"b_1"}));
  EXPECT_EQ(launches.at(nullptr), (std::vector<std::string>{"b_3"}));
  EXPECT_EQ(registry_.Snapshot().launch_counter, 4u);
}

TEST_F(LaunchTest, CounterWrapsFromItsLargestValueToZero) {
  Collector registry(std::numeric_limits<uint32_t>::max());
  registry.AddKernelStubName(&stubs_[0], "k");
  registry.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  registry.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  EXPECT_EQ(registry.Snapshot().launches.at(Stream(0)),
            (std::vector<std::string>{"k_4294967295", "k_0"}));
  EXPECT_EQ(registry.Snapshot().launch_counter, 1u);
}

TEST_F(LaunchTest, TilingKeyChoosesTheFirstNameEndingInTheKeysText) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<std::string> names;
    uint64_t key;
    std::string chosen;  // empty: no kernel name, nothing recorded
  } cases[] = {
      {{"add_custom_1", "add_custom_2"}, 2, "add_custom_2"},
      {{"add_custom_1", "add_custom_2"}, 3, ""},
      {{"x_2", "y_2"}, 2, "x_2"},  // first match in list order
      {{"k_", "k_5"}, 5, "k_5"},   // a name ending in "_" never matches
      {{"k_"}, 0, ""},
      {{"5", "k5", "k_5"}, 5, "k_5"},  // a name without "_" never matches
      {{"k_00", "k_0"}, 0, "k_0"},     // key 0 is "0", not "00"
      {{"k_00"}, 0, ""},
      {{"k_05"}, 5, ""},
      {{"k_18446744073709551615"}, max, "k_18446744073709551615"},
      {{"k_18446744073709551614", "k_1844674407370955161"}, max, ""},
      {{"", "k_7"}, 7, "k_7"},               // an empty name is passed over
      {{"a_b_12", "a_12_b"}, 12, "a_b_12"},  // only the text after the last "_" counts
      {{}, 1, ""},
  };
  for (const Case& c : cases) {
    Collector registry;
    registry.RecordHandleNames(&handle_, c.names);
    CaptureStderr();
    registry.AddKernelByTilingKey(Stream(0), &handle_, c.key, nullptr);
    const std::string err = GetCapturedStderr();
    const auto launches = registry.Snapshot().launches;
    if (c.chosen.empty()) {
      // Unnamed, the launch keeps its place and takes no launch number.
      EXPECT_EQ(launches.at(Stream(0)), std::vector<std::string>{"unnamed-launch-0"})
          << "key " << c.key;
      EXPECT_EQ(registry.Snapshot().launch_counter, 0u);
      EXPECT_NE(err.find("[COLLECTOR_WARNING]"), std::string::npos) << err;
      EXPECT_NE(err.find("tiling key " + std::to_string(c.key)), std::string::npos) << err;
    } else {
      ASSERT_EQ(launches.size(), 1u) << "key " << c.key;
      EXPECT_EQ(launches.at(Stream(0)), std::vector<std::string>{c.chosen + "_0"});
      EXPECT_EQ(registry.Snapshot().launch_counter, 1u);
    }
  }
}

TEST_F(LaunchTest, LaunchesWithoutAKernelNameKeepTheirPlaceUnnamedAndSaySo) {
  registry_.AddKernelStubName(&stubs_[0], "k");
  registry_.RecordHandleNames(&handle_, {"k_1"});
  registry_.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  char unknown_handle = 0;
  struct Case {
    const char* what;
    std::function<void()> launch;
    std::string warning;
  } cases[] = {
      {"unregistered stub", [&] { registry_.AddKernelByStub(Stream(1), &stubs_[3], nullptr); },
       "unregistered stub"},
      {"unregistered handle",
       [&] { registry_.AddKernelByTilingKey(Stream(1), &unknown_handle, 1, nullptr); },
       "the handle has no registered kernels"},
      {"no name for the key",
       [&] { registry_.AddKernelByTilingKey(Stream(1), &handle_, 2, nullptr); },
       "no kernel of the binary matches the key"},
  };
  std::vector<std::string> unnamed;
  for (const Case& c : cases) {
    CaptureStderr();
    c.launch();
    const std::string err = GetCapturedStderr();
    // The WARNING names the directory that will keep the launch's trace.
    unnamed.push_back("unnamed-launch-" + std::to_string(unnamed.size()));
    EXPECT_NE(err.find("[COLLECTOR_WARNING]"), std::string::npos) << c.what;
    EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("kept in " + unnamed.back()), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(registry_.Snapshot().launch_counter, 1u) << c.what;
    EXPECT_EQ(registry_.Snapshot().launches.at(Stream(1)), unnamed) << c.what;
  }
  // The next named launch takes the next number, as if the unnamed ones never happened.
  registry_.AddKernelByTilingKey(Stream(0), &handle_, 1, nullptr);
  EXPECT_EQ(registry_.Snapshot().launches.at(Stream(0)),
            (std::vector<std::string>{"k_0", "k_1_1"}));
}

TEST_F(LaunchTest, StubRegisteredAgainKeepsExactlyTheNewestName) {
  registry_.AddKernelStubName(&stubs_[0], "old");
  registry_.AddKernelStubName(&stubs_[1], "old");  // two stubs may share a name
  CaptureStderr();
  registry_.AddKernelStubName(&stubs_[0], "new");
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[COLLECTOR_WARNING]"), std::string::npos);
  EXPECT_NE(err.find("kernel name new replaces old"), std::string::npos) << err;
  registry_.AddKernelByStub(Stream(0), &stubs_[0], nullptr);
  registry_.AddKernelByStub(Stream(0), &stubs_[1], nullptr);
  EXPECT_EQ(registry_.Snapshot().stub_names.size(), 2u);
  EXPECT_EQ(registry_.Snapshot().launches.at(Stream(0)),
            (std::vector<std::string>{"new_0", "old_1"}));
}

// A line is formatted in two parts, its stamp and place first and then its text, each into a
// buffer of its own that a long text outgrows: every length comes out as one whole line, made
// printable from end to end.
struct WholeLine {
  size_t name_length;
  char byte;          // repeated for the name
  std::string shown;  // how one byte of the name shows in the line
};

class WholeLineTest : public testing::TestWithParam<WholeLine> {
 protected:
  void SetUp() override { vorkel_log_level.store(1); }
  void TearDown() override { vorkel_log_level.store(0); }
};

TEST_P(WholeLineTest, AWarningOfAnyLengthIsOneWholePrintableLine) {
  const WholeLine& c = GetParam();
  Collector registry;
  char stub = 0;
  registry.AddKernelStubName(&stub, "old");
  const std::string name(c.name_length, c.byte);
  CaptureStderr();
  registry.AddKernelStubName(&stub, name.c_str());
  const std::string err = GetCapturedStderr();
  char stub_text[32];
  std::snprintf(stub_text, sizeof stub_text, "%p", static_cast<void*>(&stub));
  std::string shown_name;
  for (size_t i = 0; i < c.name_length; ++i) {
    shown_name += c.shown;
  }
  const std::string message = std::string("Stub ") + stub_text + " registered again: kernel name " +
                              shown_name + " replaces old";
  std::smatch prefix;
  ASSERT_TRUE(std::regex_search(
      err, prefix,
      std::regex(R"(^\[\d\d:\d\d:\d\d\.\d{3}\]\[COLLECTOR_WARNING\]\[collector\.cpp:\d+\] )")))
      << err.substr(0, 200);
  EXPECT_EQ(err.substr(static_cast<size_t>(prefix.length(0))), message + "\n");
}

// Around the text's own buffer of 1,024 bytes, and a line whose stamp and place take it past
// that buffer while its text stays inside.
INSTANTIATE_TEST_SUITE_P(Lengths, WholeLineTest,
                         testing::Values(WholeLine{4, 'k', "k"}, WholeLine{960, 'k', "k"},
                                         WholeLine{1000, 'k', "k"}, WholeLine{5000, 'k', "k"},
                                         WholeLine{400, '\x1b', "\\x1b"}));

TEST_F(LaunchTest, DebugLinesNameTheLaunchTheStreamAndThePointer) {
  vorkel_log_level.store(3);
  registry_.AddKernelStubName(&stubs_[0], "k");
  int marker = 0;
  CaptureStderr();
  registry_.AddKernelByStub(Stream(2), &stubs_[0], &marker);
  registry_.AddKernelByStub(Stream(2), &stubs_[0], nullptr);
  const std::string err = GetCapturedStderr();
  char marker_text[32];
  std::snprintf(marker_text, sizeof marker_text, "%p", static_cast<void*>(&marker));
  EXPECT_NE(err.find("] Make pair k_0 -> (0x5200, " + std::string(marker_text) + ")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("] Make pair k_1 -> (0x5200, (nil))\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[COLLECTOR_DEBUG][collector.cpp:"), std::string::npos) << err;
}

// A binary registered again (as a program may, once per device or per run of a loop) asks the
// selection about none of its names again: each is matched once, so a name too long to be
// matched is said so once.
TEST_F(LaunchTest, ANameIsMatchedOnceHoweverOftenItsBinaryIsRegistered) {
  setenv(vorkel::layout::kKernelFilterVariable, "regex:^keep", 1);
  const vorkel::collect::Selection selection = vorkel::collect::Selection::FromEnvironment();
  unsetenv(vorkel::layout::kKernelFilterVariable);
  ASSERT_TRUE(selection.active());
  Collector registry;
  registry.SetSelection(&selection);
  const std::vector<std::string> names = {"keep_me", std::string(5000, 'x'), "drop_me"};
  char handles[3] = {};
  CaptureStderr();
  for (char& handle : handles) {
    registry.RecordHandleNames(&handle, names);
  }
  const std::string err = GetCapturedStderr();
  size_t said = 0;
  for (size_t at = err.find("too long to be matched"); at != std::string::npos;
       at = err.find("too long to be matched", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

// A collection in section order "launch" detaches every stream's launches while launches wait,
// and gathers them afterwards, while launches are recorded again: it gets exactly what was
// recorded before the detaching, in the order of recording across streams, and what came
// after stays for the next collection.
struct Interleaving {
  const char* name;
  int streams;
  int launches;  // before the detaching; launch i goes to stream (i * stride + i / run) % streams
  int stride;
  int run;
};

void PrintTo(const Interleaving& row, std::ostream* out) {
  *out << row.name;
}

class DetachTest : public testing::TestWithParam<Interleaving> {};

TEST_P(DetachTest, GatheredLaunchesAreThoseBeforeTheDetachingInTheOrderOfRecording) {
  const Interleaving& row = GetParam();
  Collector registry;
  char stub = 0;
  registry.AddKernelStubName(&stub, "k");
  const auto launch = [&](int i) {
    const int stream = (i * row.stride + i / row.run) % row.streams;
    registry.AddKernelByStub(Stream(stream), &stub, nullptr);
  };
  for (int i = 0; i < row.launches; ++i) {
    launch(i);
  }
  Collector::Detached detached = registry.DetachAllLaunches();
  EXPECT_EQ(detached.size(), size_t(row.launches));
  // Recorded between the detaching and the gathering: the next collection's.
  for (int i = row.launches; i < row.launches + 5; ++i) {
    launch(i);
  }
  const std::vector<Collector::Launch> gathered = registry.Gather(std::move(detached));
  ASSERT_EQ(gathered.size(), size_t(row.launches));
  for (int i = 0; i < row.launches; ++i) {
    ASSERT_EQ(gathered[i].sequence, uint64_t(i)) << "at " << i;
    ASSERT_EQ(gathered[i].stream, Stream((i * row.stride + i / row.run) % row.streams));
  }
  const std::vector<Collector::Launch> later = registry.TakeAllLaunches();
  ASSERT_EQ(later.size(), 5u);
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(later[i].sequence, uint64_t(row.launches) + i);
  }
  EXPECT_TRUE(registry.TakeAllLaunches().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, DetachTest,
    testing::Values(Interleaving{"nothing", 1, 0, 1, 1}, Interleaving{"one_stream", 1, 300, 1, 1},
                    Interleaving{"round_robin", 5, 300, 1, 1000000},
                    Interleaving{"runs_of_seven", 4, 300, 0, 7},
                    Interleaving{"an_odd_number_of_streams", 17, 1000, 3, 5},
                    // Each stream's launches over several of its record's chunks.
                    Interleaving{"longer_than_a_chunk", 3, 20000, 1, 11}),
    [](const testing::TestParamInfo<Interleaving>& row) { return std::string(row.param.name); });

}  // namespace
