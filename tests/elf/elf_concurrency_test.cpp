// Several images read at the same time on different threads, each with its own record and by
// the core as well: the readings share nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/elf/elf_test_support.h"

namespace {

struct Result {
  std::vector<std::string> names;
  bool has_soname;
  bool operator==(const Result& other) const {
    return names == other.names && has_soname == other.has_soname;
  }
};

Result ReadOnce(const std::string& image) {
  const elftest::Reading reading = elftest::Read(image);
  return {reading.Names(), reading.data.soname != nullptr};
}

TEST(ConcurrentReading, ThreadsReadTheirOwnImages) {
  std::vector<std::string> images;
  for (const char* name : {"libnamed.so", "mixed.o", "visibility.o", "names.o"}) {
    images.push_back(elftest::TestObject(name));
    ASSERT_FALSE(images.back().empty()) << name;
  }
  // The threads start together, so the reader's first use happens on several at once; what
  // they read is compared afterwards with what one thread alone reads.
  constexpr size_t kThreads = 6;
  constexpr size_t kRounds = 50;
  std::vector<std::vector<Result>> results(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (size_t round = 0; round < kRounds; ++round) {
        results[t].push_back(ReadOnce(images[(t + round) % images.size()]));
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<Result> expected;
  for (const std::string& image : images) {
    expected.push_back(ReadOnce(image));
    EXPECT_FALSE(expected.back().names.empty());
  }
  EXPECT_TRUE(expected[0].has_soname);
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(results[t][round] == expected[(t + round) % images.size()])
          << "thread " << t << " round " << round;
    }
  }
}

}  // namespace
