// Collections racing with launch recording and with each other on the process's collector:
// every recorded launch reaches a collection, whichever thread runs it, and none is left.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/sim_collector.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;
using vorkel::test::TempDir;
using vorkel::test::WriteFile;

namespace {

fs::path data_path;
fs::path camodel_path;

constexpr int kStreams = 4;
constexpr int kDeviceThreads = 2;
constexpr int kRounds = 150;
constexpr int kLaunchesPerRound = 2;
constexpr int kLogs = 8;

TEST(CollectionConcurrency, NoRecordedLaunchIsLostWhateverThreadCollects) {
  SimCollector* const c = SimCollector::get();
  ASSERT_EQ(c->args().camodel_log_path, camodel_path.string());
  // The logs stay empty: every kernel of every collection gets its directory and empty files,
  // so the directories tell which launches were handed over. Several logs make each
  // collection long enough for the other threads to act while it runs.
  for (int core = 0; core < kLogs; ++core) {
    WriteFile(camodel_path / ("core" + std::to_string(core) + "_instr_log.dump"), "");
  }
  char stubs[kStreams];
  for (int s = 0; s < kStreams; ++s) {
    c->AddKernelStubName(&stubs[s], ("k" + std::to_string(s)).c_str());
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDeviceThreads; ++d) {
    devices.emplace_back([&] {
      while (!done.load()) {
        c->DumpAllLogs();
      }
    });
  }
  std::vector<std::thread> streams;
  for (int s = 0; s < kStreams; ++s) {
    streams.emplace_back([&, s] {
      const auto stream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(0x1000 * (s + 1)));
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kLaunchesPerRound; ++i) {
          c->AddKernelByStub(stream, &stubs[s], nullptr);
        }
        c->DumpSimulatorLogs(stream);
      }
    });
  }
  for (std::thread& t : streams) {
    t.join();
  }
  done.store(true);
  for (std::thread& t : devices) {
    t.join();
  }
  c->DumpAllLogs();

  std::set<std::string> collected;
  for (const auto& entry : fs::directory_iterator(data_path)) {
    collected.insert(entry.path().filename().string());
    EXPECT_TRUE(fs::is_regular_file(entry.path() / "core7_instr_log.dump")) << entry.path();
  }
  // The launch counter numbers launches across all streams from 0.
  std::set<uint32_t> numbers;
  for (const std::string& name : collected) {
    numbers.insert(static_cast<uint32_t>(std::stoul(name.substr(name.rfind('_') + 1))));
  }
  const size_t launches = kStreams * kRounds * kLaunchesPerRound;
  EXPECT_EQ(collected.size(), launches);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(*numbers.begin(), 0u);
  EXPECT_EQ(*numbers.rbegin(), launches - 1);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  TempDir root;
  data_path = root / "data";
  camodel_path = root / "camodel";
  fs::create_directory(data_path);
  fs::create_directory(camodel_path);
  setenv("VORKEL_DATA_PATH", data_path.c_str(), 1);
  setenv("VORKEL_CAMODEL_LOG", camodel_path.c_str(), 1);
  unsetenv("VORKEL_LOG_LEVEL");
  return RUN_ALL_TESTS();
}
