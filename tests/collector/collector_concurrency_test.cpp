// Registrations racing launches: the launches read the stub and handle tables without a lock
// while registrations grow them and replace names, and a collection takes the records
// meanwhile. Every launch must be found with a name it could have had, the counters must come
// out exact, and no launch may be lost or taken twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "tests/support/hosts.h"

namespace {

constexpr int kLaunchThreads = 4;
constexpr int kLaunchesPerThread = 20000;
// Enough fresh keys that both tables are replaced by larger ones several times while the
// launches read them.
constexpr int kFreshRegistrations = 3000;

struct Case {
  const char* name;
  bool by_handle;
};

class TableRace : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { vorkel_log_level.store(0); }
  Collector registry_;
  char stubs_[kFreshRegistrations + 2] = {};
  char handles_[kFreshRegistrations + 2] = {};
};

TEST_P(TableRace, EveryLaunchIsNamedCountedAndTakenOnce) {
  const bool by_handle = GetParam().by_handle;
  // Key 0 keeps its name; key 1 changes name all along; the others arrive during the launches.
  if (by_handle) {
    registry_.RecordHandleNames(&handles_[0], {"steady_7"});
    registry_.RecordHandleNames(&handles_[1], {"flip_a_7"});
  } else {
    registry_.AddKernelStubName(&stubs_[0], "steady");
    registry_.AddKernelStubName(&stubs_[1], "flip_a");
  }
  std::atomic<bool> launching{true};
  std::thread registrar([&] {
    for (int i = 0; i < kFreshRegistrations; ++i) {
      const bool a = i % 2 == 1;
      if (by_handle) {
        registry_.RecordHandleNames(&handles_[i + 2], {"fresh_" + std::to_string(i) + "_7"});
        registry_.RecordHandleNames(&handles_[1], {a ? "flip_a_7" : "flip_b_7"});
      } else {
        registry_.AddKernelStubName(&stubs_[i + 2], ("fresh_" + std::to_string(i)).c_str());
        registry_.AddKernelStubName(&stubs_[1], a ? "flip_a" : "flip_b");
      }
    }
  });
  std::vector<Collector::Launch> taken;
  std::thread collection([&] {
    while (launching.load()) {
      std::vector<Collector::Launch> some = registry_.TakeAllLaunches();
      taken.insert(taken.end(), some.begin(), some.end());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> launchers;
  for (int t = 0; t < kLaunchThreads; ++t) {
    launchers.emplace_back([&, t] {
      for (int i = 0; i < kLaunchesPerThread; ++i) {
        Collector::LaunchCall call;
        call.stream = vorkel::test::StreamHandle(t);
        call.by_handle = by_handle;
        call.tiling_key = 7;
        const void* key = by_handle ? static_cast<const void*>(&handles_[i % 3])
                                    : static_cast<const void*>(&stubs_[i % 3]);
        call.stub = by_handle ? nullptr : key;
        call.handle = by_handle ? key : nullptr;
        // The launch's place in its thread's order, carried with the launch.
        call.block_dim = static_cast<uint32_t>(i);
        call.has_block_dim = true;
        if (by_handle) {
          registry_.RecordLaunchByTilingKey(call, nullptr);
        } else {
          registry_.RecordLaunchByStub(call, nullptr);
        }
      }
    });
  }
  for (std::thread& launcher : launchers) {
    launcher.join();
  }
  registrar.join();
  launching.store(false);
  collection.join();
  const std::vector<Collector::Launch> rest = registry_.TakeAllLaunches();
  taken.insert(taken.end(), rest.begin(), rest.end());

  const std::string suffix = by_handle ? "_7" : "";
  ASSERT_EQ(taken.size(), size_t{kLaunchThreads} * kLaunchesPerThread);
  std::vector<uint64_t> named_numbers, unnamed_numbers, sequences;
  std::map<rtStream_t, std::vector<const Collector::Launch*>> by_stream;
  for (const Collector::Launch& launch : taken) {
    sequences.push_back(launch.sequence);
    by_stream[launch.stream].push_back(&launch);
    const uint32_t i = launch.block_dim;
    if (i % 3 == 0) {
      ASSERT_TRUE(launch.named());
      EXPECT_EQ(*launch.kernel_name, "steady" + suffix);
    } else if (i % 3 == 1) {
      ASSERT_TRUE(launch.named());
      EXPECT_TRUE(*launch.kernel_name == "flip_a" + suffix ||
                  *launch.kernel_name == "flip_b" + suffix)
          << *launch.kernel_name;
    } else if (launch.named()) {  // key 2 is registered at some moment during the launches
      EXPECT_EQ(*launch.kernel_name, "fresh_0" + suffix);
    }
    (launch.named() ? named_numbers : unnamed_numbers).push_back(launch.number);
  }
  // The numbers and the sequence are each handed out once, without a gap.
  for (std::vector<uint64_t>* numbers : {&named_numbers, &unnamed_numbers, &sequences}) {
    std::sort(numbers->begin(), numbers->end());
    for (size_t n = 0; n < numbers->size(); ++n) {
      ASSERT_EQ((*numbers)[n], n);
    }
  }
  EXPECT_EQ(registry_.Snapshot().launch_counter, named_numbers.size());
  EXPECT_EQ(registry_.RecordedLaunches(), taken.size());
  // Each stream's launches stand in the order its thread made them, and so does the sequence.
  ASSERT_EQ(by_stream.size(), size_t{kLaunchThreads});
  for (auto& [stream, launches] : by_stream) {
    std::sort(launches.begin(), launches.end(),
              [](const Collector::Launch* a, const Collector::Launch* b) {
                return a->sequence < b->sequence;
              });
    for (size_t n = 0; n < launches.size(); ++n) {
      ASSERT_EQ(launches[n]->block_dim, n) << stream;
    }
  }
  // Nothing registered was lost while the tables grew.
  const Collector::View view = registry_.Snapshot();
  for (int i = 0; i < kFreshRegistrations; ++i) {
    const std::string name = "fresh_" + std::to_string(i) + suffix;
    if (by_handle) {
      ASSERT_EQ(view.handle_names.at(&handles_[i + 2]), std::vector<std::string>{name});
    } else {
      ASSERT_EQ(view.stub_names.at(&stubs_[i + 2]), name);
    }
  }
  if (by_handle) {
    EXPECT_EQ(view.handle_names.at(&handles_[1]), std::vector<std::string>{"flip_a_7"});
  } else {
    EXPECT_EQ(view.stub_names.at(&stubs_[1]), "flip_a");
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, TableRace,
                         testing::Values(Case{"ByStub", false}, Case{"ByHandle", true}),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
