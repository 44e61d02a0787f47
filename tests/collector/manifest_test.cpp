// The collector's manifest writer in this process: its records while the data directory cannot
// be written.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/manifest.h"
#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/warning_capture.h"

namespace fs = std::filesystem;
using vorkel::test::ReadFile;
using vorkel::test::TempDir;
using vorkel::test::WarningCapture;

namespace {

// The manifest's records wait while the data directory cannot be written, but only up to a
// limit, and in whole lines: what is written once it can be is valid JSON Lines, and the
// records after it are written again.
TEST(ManifestTest, RecordsWaitForTheDataDirectoryUpToALimitInWholeLines) {
  TempDir root;
  const fs::path data = root / "data";
  vorkel::collect::Manifest manifest(data.string(), false);
  const rtStream_t stream = reinterpret_cast<rtStream_t>(0x5000);
  WarningCapture warnings;
  size_t records = 0;
  for (; records * 64 < 2 * vorkel::collect::Manifest::kPendingLimit; ++records) {
    manifest.Sync("rtStreamSynchronize", &stream, 1, 2, 0);
    if (records % 4096 == 0) {
      manifest.Flush();  // nowhere to go yet
    }
  }
  const std::string err = warnings.Take();
  EXPECT_NE(err.find("later records are left out until it can be"), std::string::npos) << err;

  fs::create_directories(data);
  manifest.Flush();
  manifest.End("unload", 0, {});
  manifest.Flush();

  const std::vector<std::string> lines =
      vorkel::test::SplitLines(ReadFile(data / vorkel::layout::kManifestFileName));
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LT(lines.size(), records);
  size_t bytes = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("{\"type\":\"sync\"", 0), 0u) << lines[i];
    ASSERT_EQ(lines[i].back(), '}') << lines[i];
    bytes += lines[i].size() + 1;
  }
  EXPECT_LE(bytes, vorkel::collect::Manifest::kPendingLimit);
  EXPECT_EQ(lines.back().rfind("{\"type\":\"end\"", 0), 0u) << lines.back();
}

}  // namespace
