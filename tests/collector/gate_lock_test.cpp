// The launch gate's lock: one holder at a time, and nobody left asleep while it is free,
// however the threads take it (a burst of short holds on one thread, holds long enough that
// the others sleep, try_lock beside lock). Each row's threads move a counter that nothing
// else guards: a second holder loses increments (and the thread sanitizer sees the race), and
// a waiter left asleep with the lock free hangs the row until the test's watchdog ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "collector/gate_lock.h"

namespace {

using vorkel::collect::GateLock;

struct Contention {
  const char* name;
  int threads;
  int rounds;           // holds per thread
  int long_hold_every;  // every n-th hold sleeps while held, so that the others sleep; 0: never
  bool try_lock;        // every other hold is taken with try_lock, retried until it succeeds
};

void PrintTo(const Contention& row, std::ostream* out) {
  *out << row.name;
}

class GateLockTest : public testing::TestWithParam<Contention> {};

TEST_P(GateLockTest, OneHolderAtATimeAndEveryWaiterGetsIt) {
  const Contention& row = GetParam();
  GateLock gate;
  uint64_t counter = 0;  // guarded by the gate alone
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < row.threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < row.rounds; ++i) {
        if (row.try_lock && (i + t) % 2 == 0) {
          while (!gate.try_lock()) {
            std::this_thread::yield();
          }
        } else {
          gate.lock();
        }
        if (holders.fetch_add(1) != 0) {
          overlapped.store(true);
        }
        ++counter;
        if (row.long_hold_every != 0 && (i + t) % row.long_hold_every == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        holders.fetch_sub(1);
        gate.unlock();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, uint64_t(row.threads) * uint64_t(row.rounds));
  // Free at the end, for anyone.
  ASSERT_TRUE(gate.try_lock());
  gate.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Contentions, GateLockTest,
    testing::Values(Contention{"one_thread", 1, 100000, 0, false},
                    Contention{"short_holds", 8, 50000, 0, false},
                    Contention{"more_threads_than_processors", 64, 2000, 0, false},
                    Contention{"long_holds_put_the_others_to_sleep", 8, 400, 4, false},
                    Contention{"try_lock_beside_lock", 8, 20000, 0, true},
                    Contention{"try_lock_beside_sleepers", 6, 400, 3, true}),
    [](const testing::TestParamInfo<Contention>& row) { return std::string(row.param.name); });

}  // namespace
