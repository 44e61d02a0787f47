// Kernel names by binary handle, read from real objects made by the compiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "tests/support/child.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::RunScenario;
using vorkel::test::TempDir;

std::string Object(const char* name) {
  return std::string(VORKEL_TEST_OBJECT_DIR) + "/" + name;
}

// A device binary held in memory as the application would hand it over.
struct Binary {
  explicit Binary(const std::string& path) : bytes(ReadFile(path)) {
    descriptor.data = bytes.data();
    descriptor.length = bytes.size();
  }
  std::string bytes;
  rtDevBinary_t descriptor{};
};

class HandleNamesTest : public testing::Test {
 protected:
  void TearDown() override { vorkel_log_level.store(0); }
  Collector registry_;
  char handle_ = 0;
};

TEST_F(HandleNamesTest, NamesComeInSymbolOrderWithTheLastMixSuffixCut) {
  struct Case {
    const char* object;
    std::vector<std::string> names;
  } cases[] = {
      {"kernels_mix.o", {"k_1", "k_1", "other"}},
      {"kernels_cut.o", {"add_custom", "conv_3", "a_mix_aic", "", "matmul_1", "k"}},
  };
  for (const Case& c : cases) {
    Binary bin(Object(c.object));
    registry_.AddKernelHandleNames(&handle_, &bin.descriptor);
    EXPECT_EQ(registry_.Snapshot().handle_names.at(&handle_), c.names) << c.object;
  }
}

TEST_F(HandleNamesTest, FoundKernelLinesShowTheNamesAsTheBinaryHoldsThem) {
  vorkel_log_level.store(3);
  Binary bin(Object("kernels_mix.o"));
  CaptureStderr();
  registry_.AddKernelHandleNames(&handle_, &bin.descriptor);
  const std::string err = GetCapturedStderr();
  char descriptor[32];
  std::snprintf(descriptor, sizeof descriptor, "%p", static_cast<void*>(&bin.descriptor));
  std::vector<std::string> found;
  for (const auto& line : vorkel::test::ParseLog(err)) {
    if (line.message.rfind("Found kernel ", 0) == 0) {
      found.push_back(line.message);
      EXPECT_EQ(line.tag, "DEBUG");
      EXPECT_EQ(line.unit, "collector.cpp");
    }
  }
  const std::string in = std::string(" in binary ") + descriptor;
  EXPECT_EQ(found,
            (std::vector<std::string>{"Found kernel k_1_mix_aic" + in,
                                      "Found kernel k_1_mix_aiv" + in, "Found kernel other" + in}));
}

TEST_F(HandleNamesTest, RegisteringAHandleAgainKeepsOnlyTheNewNames) {
  for (int level : {0, 1}) {
    Collector registry;
    vorkel_log_level.store(level);
    Binary first(Object("kernels_mix.o"));
    Binary second(Object("kernels_keys.o"));
    registry.AddKernelHandleNames(&handle_, &first.descriptor);
    CaptureStderr();
    registry.AddKernelHandleNames(&handle_, &second.descriptor);
    const std::string err = GetCapturedStderr();
    char handle_text[32];
    std::snprintf(handle_text, sizeof handle_text, "%p", static_cast<void*>(&handle_));
    const bool warned = err.find(std::string("Kernel handles map already contains handle ") +
                                 handle_text) != std::string::npos;
    EXPECT_EQ(warned, level >= 1) << "level " << level << ": " << err;
    EXPECT_EQ(registry.Snapshot().handle_names.at(&handle_),
              (std::vector<std::string>{"add_custom_1", "add_custom_2"}));
  }
}

TEST_F(HandleNamesTest, BinaryWithoutKernelsNamesNoLaunch) {
  vorkel_log_level.store(1);
  Binary kernels(Object("kernels_keys.o"));
  Binary none(Object("kernels_none.o"));
  const std::string garbage = "not an object at all";
  rtDevBinary_t broken{};
  broken.data = garbage.data();
  broken.length = garbage.size();
  // The same object with its section headers cut off: malformed where it looks complete.
  std::string cut = none.bytes;
  cut.resize(cut.size() - 1);
  rtDevBinary_t truncated{};
  truncated.data = cut.data();
  truncated.length = cut.size();
  rtDevBinary_t empty{};
  // Each binary with the reason its line gives: a malformed image is told from a well-formed
  // one that holds no kernel.
  const struct {
    const rtDevBinary_t* bin;
    const char* reason;
  } cases[] = {
      {&none.descriptor,
       "none of its functions is global, not hidden, named and at most 254 characters long"},
      {&broken, "malformed: shorter than the 64-byte file header"},
      {&truncated, "malformed: its section header table does not lie in the image"},
      {&empty, "it has no data"},
  };
  size_t passes = 0;
  for (const auto& c : cases) {
    registry_.AddKernelHandleNames(&handle_, &kernels.descriptor);
    CaptureStderr();
    registry_.AddKernelHandleNames(&handle_, c.bin);
    registry_.AddKernelByTilingKey(nullptr, &handle_, 1, nullptr);
    const std::string err = GetCapturedStderr();
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "No kernel found in binary %p registered under handle %p: %s",
                  static_cast<const void*>(c.bin), static_cast<const void*>(&handle_), c.reason);
    std::vector<std::string> warnings;
    for (const auto& line : vorkel::test::ParseLog(err)) {
      if (line.tag == "WARNING" && line.message.rfind("No kernel found", 0) == 0) {
        warnings.push_back(line.message);
        EXPECT_EQ(line.unit, "collector.cpp");
      }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{expected}) << err;
    // The handle's earlier names no longer apply: the runtime holds the new binary under it.
    EXPECT_EQ(registry_.Snapshot().handle_names.count(&handle_), 0u);
    // The launch ran all the same: it keeps its place, unnamed, and takes no launch number.
    const Collector::View view = registry_.Snapshot();
    EXPECT_EQ(view.launches.at(nullptr).size(), ++passes);
    for (const std::string& launch : view.launches.at(nullptr)) {
      EXPECT_TRUE(vorkel::layout::IsUnnamedDirectoryName(launch)) << launch;
    }
    EXPECT_EQ(registry_.Snapshot().launch_counter, 0u);
  }
}

TEST(HandleNamesProcess, LaunchesByHandleAndKeyResolveToTheKeysKernel) {
  TempDir dir;
  const ChildResult r = RunScenario({"all",     "0",       Object("kernels_keys.o"),
                                     "func",    "1",       "a",
                                     "launch",  "1",       "0",
                                     "launch",  "1",       "0",
                                     "launch",  "1",       "0",
                                     "launch",  "1",       "0",
                                     "hlaunch", "0",       "2",
                                     "0",       "hlaunch", "0",
                                     "3",       "0",       "hlaunch",
                                     "0",       "1",       "1"},
                                    {{"VORKEL_LOG_LEVEL", "3"},
                                     {"STANDIN_SIMULATOR", "off"},
                                     {"VORKEL_DATA_PATH", (dir / "data").string()},
                                     {"VORKEL_CAMODEL_LOG", dir.str()}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_TRUE(r.Has("DEBUG", "Make pair add_custom_2_4 -> (0x5000, (nil))")) << r.err;
  EXPECT_TRUE(r.Has("DEBUG", "Make pair add_custom_1_5 -> (0x5100, (nil))")) << r.err;
  EXPECT_TRUE(r.HasContaining("WARNING",
                              "with tiling key 3 on stream 0x5000 has no kernel name "
                              "(no kernel of the binary matches the key); its trace "
                              "is kept in unnamed-launch-0"))
      << r.err;
}

}  // namespace
