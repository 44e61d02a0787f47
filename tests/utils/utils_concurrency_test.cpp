// Dumps from several threads at once: each gets a file of its own, none is lost, and a data
// directory that all of them find missing is made once without failing any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "utils/utils.h"

namespace fs = std::filesystem;

// The vectors get their full size before any thread starts, so no element moves while a thread
// uses it. Each worker touches just its own slot of images, paths and failures, which is why none
// of them needs a lock.
TEST(ConcurrentDumpTest, EveryDumpGetsItsOwnFile) {
  constexpr int kThreads = 8;
  constexpr int kDumpsPerThread = 50;
  vorkel::test::TempDir dir;
  const std::string data_path = (dir / "data").string();  // missing: every thread may make it

  std::vector<std::string> images(kThreads);
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each image differs in its label and in its 4096 fill bytes, so a file mixed from two threads
    // cannot match. Thread 0 fills with zero bytes, so the length has to come from the descriptor.
    images[t] = "image of thread " + std::to_string(t) + std::string(4096, static_cast<char>(t));
    threads.emplace_back([&, t] {
      rtDevBinary_t binary{};
      binary.data = images[t].data();
      binary.length = images[t].size();
      // Workers spin here until all are started, so that their first dumps meet at the missing
      // directory.
      while (!go.load()) {
      }
      for (int i = 0; i < kDumpsPerThread; ++i) {
        try {
          paths[t].push_back(vorkel::utils::WriteBinary(&binary, data_path));
        } catch (const fs::filesystem_error&) {
          // An exception leaving a thread's function would end the process, so it is counted here
          // and checked after the join.
          ++failures[t];
        }
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    for (const std::string& path : paths[t]) {
      distinct.insert(path);
      EXPECT_EQ(vorkel::test::ReadFile(path), images[t]) << path;
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kDumpsPerThread));
  // 8 threads with 50 dumps make 400 entries, so neither a lost dump nor a leftover file goes
  // unnoticed.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(data_path), {})),
            distinct.size());
}

// All threads pass the same clock reading, so one call can get the reading itself and the others
// must each step one above the last number.
TEST(ConcurrentDumpTest, SameClockReadingGivesDistinctNumbers) {
  constexpr int kThreads = 8;
  constexpr int kNumbersPerThread = 2000;
  constexpr uint64_t kReading = 1'000'000;
  std::atomic<uint64_t> last{0};
  std::vector<std::vector<uint64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNumbersPerThread; ++i) {
        numbers[t].push_back(vorkel::utils::detail::NextFileNumber(last, kReading));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<uint64_t> all;
  for (const auto& list : numbers) {
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_LT(list[i - 1], list[i]);
    }
    all.insert(list.begin(), list.end());
  }
  constexpr uint64_t kTotal = kThreads * kNumbersPerThread;
  ASSERT_EQ(all.size(), kTotal);
  // The 16000 numbers have no gap: they run from 1000000 to 1015999.
  EXPECT_EQ(*all.begin(), kReading);
  EXPECT_EQ(*all.rbegin(), kReading + kTotal - 1);
}
