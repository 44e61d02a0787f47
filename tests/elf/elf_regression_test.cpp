// Every input that ever broke the reader under the fuzzer is kept in fuzz/regressions/ and read
// again here, from a heap block of exactly its length, by ProcessObject and by the core (which
// elftest::Read checks to agree).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/elf/elf_test_support.h"

namespace {

TEST(FuzzRegressions, EveryKeptInputIsReadSafely) {
  const std::filesystem::path folder(ELF_REGRESSION_DIR);
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  int inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (!file.is_regular_file() || file.path().filename() == "README.md") {
      continue;
    }
    SCOPED_TRACE(file.path().string());
    const std::string image = elftest::ReadFile(file.path().string());
    const elftest::Reading reading = elftest::Read(image);
    if (reading.kernels != nullptr) {
      EXPECT_LE(reading.data.kernel_num, reading.data.function_symbol_count);
      for (uint32_t i = 0; i < reading.data.kernel_num; ++i) {
        EXPECT_LT(strnlen(reading.kernels[i].name, sizeof(reading.kernels[i].name)), 255u);
      }
    }
    ++inputs;
  }
  std::printf("read %d kept fuzzer inputs\n", inputs);
}

}  // namespace
