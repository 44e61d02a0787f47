// Bad input through the entry points, in one real process with the collector preloaded:
// malformed device binaries (every short prefix and many mutated copies of compiled objects,
// and the fuzzer's kept inputs) registered with rtRegisterAllKernel and rtDevBinaryRegister
// and launched by handle, then unknown stubs and handles and null arguments that the runtime
// accepts. The process must live to its last step with every runtime result unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::WriteFile;

namespace {

constexpr int kMutationsPerSeed = 200;
constexpr int kSlots = 32;

template <typename T>
void Put(std::string* image, size_t offset, T value) {
  if (offset + sizeof value <= image->size()) {
    std::memcpy(image->data() + offset, &value, sizeof value);
  }
}

// A copy of `seed` with a few of its bytes or fields changed: mostly in the file header and
// the section header table, where a reader trusts offsets and sizes, sometimes anywhere.
std::string Mutate(const std::string& seed, std::mt19937& random) {
  std::string image = seed;
  uint64_t section_headers = 0;
  std::memcpy(&section_headers, seed.data() + 40, sizeof section_headers);
  const auto pick = [&](size_t from, size_t to) {
    return std::uniform_int_distribution<size_t>(from, std::max(from, to - 1))(random);
  };
  const uint64_t extremes[] = {0,
                               1,
                               24,
                               63,
                               64,
                               seed.size(),
                               seed.size() - 1,
                               0x7fffffffu,
                               0xffffffffu,
                               UINT64_MAX,
                               UINT64_MAX - 63};
  const int changes = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < changes; ++i) {
    const unsigned where = random() % 4;
    const size_t offset = where == 0 ? pick(16, 64)
                          : where == 3
                              ? pick(0, image.size())
                              : pick(std::min<size_t>(section_headers, image.size()), image.size());
    if (random() % 2 == 0) {
      image[offset] = static_cast<char>(random());
    } else {
      // Whole fields: 2, 4 or 8 bytes, at their natural alignment.
      const unsigned width = 2u << (random() % 3);
      const size_t aligned = offset & ~static_cast<size_t>(width - 1);
      const uint64_t value = extremes[random() % std::size(extremes)];
      if (width == 2) {
        Put(&image, aligned, static_cast<uint16_t>(value));
      } else if (width == 4) {
        Put(&image, aligned, static_cast<uint32_t>(value));
      } else {
        Put(&image, aligned, value);
      }
    }
  }
  return image;
}

TEST(BadInput, MalformedBinariesAndStrayArgumentsNeverEndTheProcess) {
  const vorkel::test::RunDirs dirs;
  const fs::path inputs = dirs.root() / "inputs";
  fs::create_directory(inputs);
  std::vector<std::string> files;
  const auto keep = [&](const std::string& image) {
    const fs::path path = inputs / ("input_" + std::to_string(files.size()));
    WriteFile(path, image);
    files.push_back(path.string());
  };

  size_t truncated = 0;
  size_t mutated = 0;
  std::mt19937 random(20240613);
  const std::string seeds[] = {ReadFile(vorkel::robust::StreamObject(0)),
                               ReadFile(vorkel::robust::StreamObjectDir() + "/stream_shared.so")};
  for (const std::string& seed : seeds) {
    ASSERT_GT(seed.size(), 64u);
    // Every prefix up to the first section's end, then every 13th byte to the whole.
    for (size_t length = 0; length < seed.size(); length += length < 256 ? 1 : 13) {
      keep(seed.substr(0, length));
      ++truncated;
    }
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      keep(Mutate(seed, random));
      ++mutated;
    }
  }
  size_t corpus = 0;
  for (const auto& entry : fs::directory_iterator(VORKEL_TEST_FUZZ_REGRESSIONS)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") {
      files.push_back(entry.path().string());
      ++corpus;
    }
  }
  ASSERT_GT(corpus, 0u);

  // Each binary registered as a whole and then launched by its handle, some only dumped.
  std::vector<std::string> steps;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string slot = std::to_string(i % kSlots);
    steps.insert(steps.end(),
                 {"all", slot, files[i], "hlaunch", slot, std::to_string(1 + i % 3), "1"});
    if (i % 5 == 0) {
      steps.insert(steps.end(), {"bin", std::to_string(kSlots + i % 8), files[i]});
    }
  }
  const std::string object = vorkel::robust::StreamObject(0);
  // Stray arguments that the runtime accepts, and names and handles the collector never
  // learned. Slots 40 and above hold no handle until a registration fills them.
  const std::vector<std::vector<std::string>> stray = {
      {"bin-null", "40"},
      {"all-null", "41"},
      {"bin-nullhandle", object},
      {"all-nullhandle", object},
      {"func-null", "nameless"},
      {"func-nullname", "5"},
      {"launch", "6", "1"},
      {"flaunch", "7", "1"},
      {"launch-null", "1"},
      {"launch-null", "null"},
      {"hlaunch", "45", "1", "1"},
      {"hlaunch-null", "1", "1"},
      {"bin", "46", object, "hlaunch", "46", "1", "1"},
      {"all", "47", object, "hlaunch", "47", "99", "1", "hlaunch", "47", "18446744073709551615",
       "null"},
      {"func", "8", "first", "func", "8", "second", "launch", "8", "null"},
      {"result", "rtRegisterAllKernel", "1", "7", "all", "48", object, "hlaunch", "48", "1", "1"},
      {"result", "rtFunctionRegister", "1", "-1", "func", "9", "refused", "launch", "9", "1"},
      {"sync", "null"},
      {"sync", "9"},
      {"tsync", "1", "-1"},
      {"tsync", "null", "0"},
      {"devsync"},
      {"sync", "1"},
  };
  for (const auto& step : stray) {
    steps.insert(steps.end(), step.begin(), step.end());
  }
  steps.insert(steps.end(), {"print", "survived"});

  const fs::path call_log = dirs.root() / "calls.log";
  auto env = dirs.Env("1", "sync");
  env["STANDIN_CALL_LOG"] = call_log.string();
  vorkel::test::ChildOptions options;
  options.argv = {vorkel::test::ScenarioHost()};
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  options.env = env;
  options.timeout_seconds = 300;

  const ChildResult r = vorkel::test::RunChild(options);

  ASSERT_TRUE(r.exited && r.exit_code == 0 && !r.timed_out) << r.Describe().substr(0, 4000);
  const std::vector<std::string> out = vorkel::test::SplitLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "survived");
  const std::vector<std::string> calls = vorkel::robust::CallLines(r.out);
  EXPECT_EQ(calls, vorkel::robust::CallLines(ReadFile(call_log)));
  EXPECT_EQ(vorkel::robust::SanitizerReports(r.err), std::vector<std::string>{});
  // The collector said why it learned nothing from the broken binaries, and said it once per
  // registration at most.
  size_t no_kernel = 0;
  for (const std::string& warning : r.Messages("WARNING")) {
    no_kernel += warning.rfind("No kernel found in binary", 0) == 0;
  }
  EXPECT_GT(no_kernel, truncated / 2);
  EXPECT_LE(no_kernel, files.size() + 2);

  vorkel::robust::Figures(
      "bad input: %zu malformed device binaries (%zu truncated, %zu mutated, %zu kept fuzzer "
      "inputs), %zu stray or unknown arguments, %zu runtime calls; the process lived to its "
      "last step",
      files.size(), truncated, mutated, corpus, stray.size(), calls.size());
}

}  // namespace
