// Several images read at the same time on different threads, each with its own record: the
// readings share nothing but the reader's constant section names, created on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/elf/elf_test_support.h"

namespace {

TEST(ConcurrentReading, ThreadsReadTheirOwnImages) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> objects = {
      {elftest::TestObject("libnamed.so"), {}},
      {elftest::TestObject("mixed.o"), {"a_1", "b_2"}},
      {elftest::TestObject("visibility.o"), {"first", "internal_one", "protected_one", "last"}},
  };
  for (const auto& object : objects) {
    ASSERT_FALSE(object.first.empty());
  }
  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int round = 0; round < 50; ++round) {
        const auto& [image, names] = objects[static_cast<size_t>(t + round) % objects.size()];
        const elftest::Reading reading = elftest::Read(image);
        const bool shared = names.empty();
        if (reading.kernels == nullptr || (shared != (reading.data.soname != nullptr)) ||
            (!shared && reading.Names() != names)) {
          ++mismatches;
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
