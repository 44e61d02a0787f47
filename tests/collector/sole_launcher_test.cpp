// The process's one launching thread moves the launch counts with plain stores and appends
// without the records' locks (SoleLauncher). What must hold whatever the timing: a second
// thread that starts launching, and a collection on another thread, each wait for the window
// open, so no number is handed out twice, none is skipped, and no launch is lost, taken twice
// or moved out of its stream's order. Under ctest every case runs in a process of its own, so
// the first thread to launch is the case's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "collector/process_fence.h"
#include "collector/sequencer.h"
#include "collector/sole_launcher.h"
#include "tests/support/hosts.h"

namespace {

namespace collect = vorkel::collect;

constexpr int kLaunches = 50000;

// One launch as the entry points make it: its turn with the sequencer around its recording.
void Launch(Collector& registry, const void* stub, int stream, int i) {
  collect::Sequencer& sequencer = collect::Sequencer::Get();
  Collector::LaunchCall call;
  call.api = "rtKernelLaunch";
  call.stream = vorkel::test::StreamHandle(stream);
  call.stub = stub;
  call.block_dim = static_cast<uint32_t>(i);  // its place in its thread's order
  call.has_block_dim = true;
  const collect::Sequencer::LaunchTicket ticket = sequencer.BeginLaunch(call.stream);
  call.start_epoch = ticket.epoch;
  call.ticket = &ticket;
  registry.RecordLaunchByStub(call, nullptr);
  sequencer.EndLaunch(ticket, call.api);
}

// Every launch taken once, its number and sequence each handed out once without a gap, and
// each stream's launches in the order its thread made them, none of them marked as racing
// another launch (every stream has one thread of its own).
void ExpectWhole(const std::vector<Collector::Launch>& taken, size_t launches) {
  ASSERT_EQ(taken.size(), launches);
  std::vector<uint64_t> numbers, sequences;
  std::map<rtStream_t, std::vector<const Collector::Launch*>> by_stream;
  for (const Collector::Launch& launch : taken) {
    numbers.push_back(launch.number);
    sequences.push_back(launch.sequence);
    by_stream[launch.stream].push_back(&launch);
    EXPECT_FALSE(launch.concurrent_on_stream) << launch.block_dim;
  }
  for (std::vector<uint64_t>* values : {&numbers, &sequences}) {
    std::sort(values->begin(), values->end());
    for (size_t n = 0; n < values->size(); ++n) {
      ASSERT_EQ((*values)[n], n);
    }
  }
  for (auto& [stream, in_stream] : by_stream) {
    std::sort(in_stream.begin(), in_stream.end(),
              [](const Collector::Launch* a, const Collector::Launch* b) {
                return a->sequence < b->sequence;
              });
    for (size_t i = 0; i < in_stream.size(); ++i) {
      ASSERT_EQ(in_stream[i]->block_dim, i) << stream;
    }
  }
}

struct Case {
  const char* name;
  bool second_waits_for_first;  // the second thread launches only once the first has ended
};

class SecondLauncher : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { vorkel_log_level.store(0); }
  Collector registry_;
  char stub_ = 0;
};

TEST_P(SecondLauncher, TakesOverTheCountsWithoutLosingOrRepeatingANumber) {
  registry_.AddKernelStubName(&stub_, "k");
  std::atomic<int> first_done{0};
  std::thread first([&] {
    for (int i = 0; i < kLaunches; ++i) {
      Launch(registry_, &stub_, 0, i);
      first_done.store(i + 1, std::memory_order_release);
    }
  });
  std::thread second([&] {
    // Starts in the middle of the first thread's launches, or after all of them.
    const int wait_for = GetParam().second_waits_for_first ? kLaunches : kLaunches / 10;
    while (first_done.load(std::memory_order_acquire) < wait_for) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kLaunches; ++i) {
      Launch(registry_, &stub_, 1, i);
    }
  });
  first.join();
  second.join();
  ExpectWhole(registry_.TakeAllLaunches(), 2 * size_t{kLaunches});
  EXPECT_EQ(registry_.RecordedLaunches(), 2 * uint64_t{kLaunches});
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondLauncher,
                         testing::Values(Case{"WhileTheFirstLaunches", false},
                                         Case{"AfterTheFirstEnded", true}),
                         [](const testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.name);
                         });

TEST(SoleLauncher, ACollectionOnAnotherThreadTakesEveryLaunchOnceAndInOrder) {
  vorkel_log_level.store(0);
  Collector registry;
  char stub = 0;
  registry.AddKernelStubName(&stub, "k");
  std::atomic<bool> launching{true};
  std::vector<Collector::Launch> taken;
  std::thread collection([&] {
    while (launching.load(std::memory_order_acquire)) {
      for (const Collector::Launch& launch :
           registry.TakeLaunches({vorkel::test::StreamHandle(0)})) {
        taken.push_back(launch);
      }
    }
  });
  for (int i = 0; i < kLaunches; ++i) {
    Launch(registry, &stub, 0, i);
  }
  launching.store(false, std::memory_order_release);
  collection.join();
  for (const Collector::Launch& launch : registry.TakeAllLaunches()) {
    taken.push_back(launch);
  }
  ExpectWhole(taken, kLaunches);
}

// The window itself: whoever closes it waits while the launching thread is inside, however long
// that is (here held open on purpose), and finds what it wrote there; the launching thread is
// refused a window while it is closed. Each row on a launcher of its own, with fresh threads.
struct Closer {
  const char* name;
  bool for_good;  // a second launching thread; otherwise a pause
};

class WindowClosing : public testing::TestWithParam<Closer> {};

TEST_P(WindowClosing, WaitsForTheOpenWindowAndKeepsItShut) {
  collect::ProcessFence fence;
  collect::SoleLauncher sole(fence);
  std::atomic<uint64_t> count{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> release{false};
  std::atomic<bool> refused{false};
  std::thread launcher([&] {
    ASSERT_TRUE(sole.Enter());
    inside.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    collect::SoleLauncher::Add(count, true);
    sole.Leave();
    while (!closed.load()) {
      std::this_thread::yield();
    }
    refused.store(!sole.Enter());
    release.store(true);
  });
  while (!inside.load()) {
    std::this_thread::yield();
  }
  std::thread closer([&] {
    if (GetParam().for_good) {
      EXPECT_FALSE(sole.Enter());  // the second thread to come takes the shared path
      EXPECT_EQ(collect::SoleLauncher::Add(count, false), 1u);
      closed.store(true);
    } else {
      const collect::SoleLauncher::Pause pause(sole);
      EXPECT_EQ(count.load(), 1u);  // what the window wrote, once it has ended
      closed.store(true);
      while (!release.load()) {
        std::this_thread::yield();
      }
    }
  });
  closer.join();
  launcher.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(count.load(), GetParam().for_good ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Closers, WindowClosing,
                         testing::Values(Closer{"ASecondLaunchingThread", true},
                                         Closer{"APause", false}),
                         [](const testing::TestParamInfo<Closer>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
