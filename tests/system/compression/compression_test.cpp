// Compressed kernel log files against uncompressed ones, in real processes: the scenario host
// plays one script (five launches of two kernels, one synchronisation) with the collector
// preloaded in front of the stand-in runtime, whose simulator writes nothing: the simulator
// logs are written beforehand, with what the split must cope with (lines longer than a read
// block and than 128 KiB, a last line without a line feed, sections that are a marker line
// alone, bytes that are no text, an empty log, more kernels than sections, a section of
// several MiB that zstd's workers share out, sections around the size where a worker takes
// over).
//
// The same script runs once without VORKEL_COMPRESS and once per setting: `zstd -d` of every
// ".zst" file gives back the uncompressed file byte for byte, every ".zst" is exactly one zstd
// frame, and the manifest says the uncompressed size in "bytes" and the size on disk in
// "stored". A setting that cannot be used gives a WARNING and the uncompressed files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/system/support/scale_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::Json;
using vorkel::test::ReadFile;
using vorkel::test::WriteFile;

namespace vorkel::scale {
namespace {

constexpr char kSuffix[] = ".zst";

// Five launches of two kernels on one stream, then its synchronisation: one collection.
const std::vector<std::string> kScript = {
    "func",   "0", "k_alpha", "func",   "1", "k_beta", "launch", "0", "0", "launch", "1", "0",
    "launch", "0", "0",       "launch", "1", "0",      "launch", "0", "0", "sync",   "0"};
const std::vector<std::string> kDirectories = {"k_alpha_0", "k_beta_1", "k_alpha_2", "k_beta_3",
                                               "k_alpha_4"};

// Lines of trace text, compressible as a simulator's are, `bytes` long in all.
std::string TraceText(size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += "[trace] core0 pc " + std::to_string(i * 4) + " VADD vd v1 v2 stage issue cycle " +
            std::to_string(i * 3) + "\n";
  }
  text.resize(bytes - 1);
  return text + "\n";
}

// Bytes of every value, as random as they come.
std::string RandomBytes(size_t bytes) {
  std::mt19937 random(20260101);
  std::string text(bytes, '\0');
  for (char& c : text) {
    c = static_cast<char>(random() & 0xff);
  }
  return text;
}

// The simulator logs the script collects, by name.
const std::map<std::string, std::string>& Logs() {
  static const std::map<std::string, std::string> logs = {
      // Five sections for five kernels: a line of 200 KiB, a marker at the end of a line of
      // 140 KiB, a section of 3 MiB, a short one, and a last line without a line feed.
      {"core0_instr_log.dump", "short line\n" + std::string(200 << 10, 'a') + "\n+++++ end\n" +
                                   std::string(140 << 10, 'b') + "+++++" + std::string(10, 'c') +
                                   "\n" + TraceText(3 << 20) + "+++++\n" + "x\n+++++\n" +
                                   "no final line feed"},
      // Sections that are a marker line alone, and an empty line before one: four sections,
      // the last without a line feed, and the fifth kernel gets none.
      {"core0_instr_popped_log.dump", "+++++\n+++++\n\n+++++\n+++++"},
      // Bytes that are no text, carriage returns, a marker inside a line: two sections.
      {"core1_ccu_log.dump", std::string("a\0b\xff\r\n+++++\r\n", 13) + "pre+++++post\n"},
      // Nothing at all: every kernel gets an empty file.
      {"core1_icache_log.dump", ""},
      // A MiB of random bytes, which zstd cannot shrink, and a short section after it.
      {"core2_instr_log.dump", RandomBytes(1 << 20) + "\n+++++\n" + "after\n+++++\n"},
      // Sections at the size where compression leaves the collecting thread for a worker
      // (512 KiB): one byte below it, exactly it, one byte above it, then a short one, each
      // written whole into its own file however its bytes were shared out.
      {"core3_ccu_log.dump", TraceText((512 << 10) - 7) + "+++++\n" + TraceText((512 << 10) - 6) +
                                 "+++++\n" + TraceText((512 << 10) - 5) + "+++++\n" +
                                 "short\n+++++\n"},
  };
  return logs;
}

// One run of the script in fresh directories, with the logs written beforehand.
struct HostRun {
  vorkel::test::RunDirs dirs;
  const fs::path& data = dirs.data();
  const fs::path& camodel = dirs.camodel();
  ChildResult result;

  explicit HostRun(const std::optional<std::string>& compress) {
    for (const auto& [name, content] : Logs()) {
      WriteFile(camodel / name, content);
    }
    std::map<std::string, std::string> env = dirs.Env("1", "off");
    env[layout::kManifestVariable] = "1";
    if (compress) {
      env[layout::kCompressVariable] = *compress;
    }
    result = vorkel::test::RunScenario(kScript, env);
  }
};

// The uncompressed run, once per test process, with the checks that it is what the logs make.
struct Reference {
  std::unique_ptr<HostRun> run;
  std::map<std::string, uintmax_t> files;
  std::map<std::string, Json> kernels;
};

const Reference& Uncompressed() {
  // Destroyed at exit, which removes its directories.
  static const std::unique_ptr<Reference> reference = [] {
    auto r = std::make_unique<Reference>();
    r->run = std::make_unique<HostRun>(std::nullopt);
    const ChildResult& result = r->run->result;
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.Describe();
    EXPECT_TRUE(result.Messages("WARNING").empty()) << result.err;
    r->files = KernelFiles(r->run->data);
    EXPECT_EQ(r->files.size(), kDirectories.size() * Logs().size());
    EXPECT_EQ(r->files["k_alpha_2/core0_instr_log.dump"], (3u << 20) + 6) << "the long section";
    EXPECT_EQ(r->files["k_beta_1/core0_instr_log.dump"], (140u << 10) + 16) << "the long line";
    std::string problems;
    r->kernels = KernelRecords(ManifestRecords(r->run->data, &problems), &problems);
    EXPECT_EQ(problems, "");
    return r;
  }();
  return *reference;
}

// What a file's zstd frames are: how many, whether they end exactly at the end of the file,
// and the content size that the frame header declares, when it does.
struct Frames {
  size_t count = 0;
  size_t skippable = 0;
  bool whole = false;
  std::optional<uint64_t> content_size;
  std::string problem;
};

uint64_t LittleEndian(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Walks the frames as the zstd format lays them out: a magic number and a frame header,
// blocks each with a three-byte header (the last one flagged), and an optional checksum.
Frames ReadFrames(const std::string& bytes) {
  Frames frames;
  size_t at = 0;
  auto need = [&](size_t n) {
    if (at + n > bytes.size()) {
      frames.problem = "cut short at byte " + std::to_string(at);
      return false;
    }
    return true;
  };
  while (at < bytes.size()) {
    if (!need(4)) {
      return frames;
    }
    const uint64_t magic = LittleEndian(bytes, at, 4);
    at += 4;
    if ((magic & ~uint64_t{0xf}) == 0x184d2a50) {
      if (!need(4)) {
        return frames;
      }
      at += 4 + LittleEndian(bytes, at, 4);
      ++frames.skippable;
      continue;
    }
    if (magic != 0xfd2fb528) {
      frames.problem = "no frame at byte " + std::to_string(at - 4);
      return frames;
    }
    if (!need(1)) {
      return frames;
    }
    const unsigned descriptor = static_cast<unsigned char>(bytes[at++]);
    const unsigned size_flag = descriptor >> 6;
    const bool single_segment = (descriptor >> 5) & 1;
    const bool checksum = (descriptor >> 2) & 1;
    const size_t dictionary_sizes[] = {0, 1, 2, 4};
    const size_t content_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
    at += (single_segment ? 0 : 1) + dictionary_sizes[descriptor & 3];
    const size_t content_size = content_sizes[size_flag];
    if (!need(content_size)) {
      return frames;
    }
    if (content_size > 0) {
      frames.content_size = LittleEndian(bytes, at, content_size) + (content_size == 2 ? 256 : 0);
    }
    at += content_size;
    for (bool last = false; !last;) {
      if (!need(3)) {
        return frames;
      }
      const uint64_t header = LittleEndian(bytes, at, 3);
      at += 3;
      last = header & 1;
      const unsigned type = (header >> 1) & 3;
      if (type == 3) {
        frames.problem = "a reserved block type at byte " + std::to_string(at - 3);
        return frames;
      }
      const size_t size = type == 1 ? 1 : static_cast<size_t>(header >> 3);
      if (!need(size)) {
        return frames;
      }
      at += size;
    }
    if (checksum) {
      if (!need(4)) {
        return frames;
      }
      at += 4;
    }
    ++frames.count;
  }
  frames.whole = at == bytes.size();
  return frames;
}

struct Setting {
  const char* name;
  const char* value;
  const char* warning = nullptr;  // a fragment of the one WARNING it gives, if any
};

class CompressionTest : public testing::TestWithParam<Setting> {};

TEST_P(CompressionTest, EveryKernelFileIsOneFrameThatDecompressesToTheUncompressedFile) {
  if (const std::string why = vorkel::test::WhyNotOnPath("zstd"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string zstd = vorkel::test::OnPath("zstd");
  const Reference& reference = Uncompressed();
  HostRun run(GetParam().value);
  const ChildResult& result = run.result;
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.Describe();
  if (GetParam().warning == nullptr) {
    EXPECT_TRUE(result.Messages("WARNING").empty()) << result.err;
  } else {
    EXPECT_EQ(result.Messages("WARNING").size(), 1u) << result.err;
    EXPECT_TRUE(result.HasContaining("WARNING", GetParam().warning)) << result.err;
  }

  std::map<std::string, uintmax_t> expected;
  for (const auto& [name, size] : reference.files) {
    expected[name + kSuffix] = 0;
  }
  std::map<std::string, uintmax_t> files = KernelFiles(run.data);
  std::set<std::string> names;
  for (const auto& [name, size] : files) {
    names.insert(name);
  }
  std::set<std::string> expected_names;
  for (const auto& [name, size] : expected) {
    expected_names.insert(name);
  }
  ASSERT_EQ(names, expected_names);

  for (const auto& [name, size] : reference.files) {
    SCOPED_TRACE(name);
    const fs::path compressed = run.data / (name + kSuffix);
    const std::string original = ReadFile(reference.run->data / name);
    const ChildResult decompressed = vorkel::test::Decompress(zstd, compressed);
    ASSERT_TRUE(decompressed.exited && decompressed.exit_code == 0) << decompressed.Describe();
    EXPECT_TRUE(decompressed.out == original)
        << decompressed.out.size() << " bytes instead of " << original.size();
    const Frames frames = ReadFrames(ReadFile(compressed));
    EXPECT_EQ(frames.problem, "");
    EXPECT_EQ(frames.count, 1u);
    EXPECT_EQ(frames.skippable, 0u);
    EXPECT_TRUE(frames.whole);
    if (frames.content_size) {
      EXPECT_EQ(*frames.content_size, original.size());
    }
  }
  // The random MiB cannot shrink, the trace text must.
  EXPECT_LT(files["k_alpha_2/core0_instr_log.dump.zst"],
            reference.files.at("k_alpha_2/core0_instr_log.dump") / 4);

  // "bytes" is the uncompressed size, "stored" the size on disk, "file" the file's name.
  std::string problems;
  const std::map<std::string, Json> kernels =
      KernelRecords(ManifestRecords(run.data, &problems), &problems);
  EXPECT_EQ(problems, "");
  ASSERT_EQ(kernels.size(), reference.kernels.size());
  for (const std::string& dir : kDirectories) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(kernels.count(dir), 1u);
    ASSERT_EQ(reference.kernels.count(dir), 1u);
    const Json& plain = reference.kernels.at(dir).at(manifest::key::kFiles);
    const Json& zst = kernels.at(dir).at(manifest::key::kFiles);
    ASSERT_EQ(plain.size(), Logs().size());
    ASSERT_EQ(zst.size(), plain.size());
    EXPECT_EQ(kernels.at(dir).at(manifest::key::kStatus),
              manifest::Text(manifest::LaunchStatus::kCollected));
    for (size_t i = 0; i < zst.size(); ++i) {
      const std::string name = vorkel::test::Text(plain[i].at(manifest::key::kName));
      const std::string path = dir + "/" + name;
      SCOPED_TRACE(zst[i].dump());
      EXPECT_EQ(zst[i].at(manifest::key::kName), name);
      EXPECT_EQ(zst[i].at(manifest::key::kState), plain[i].at(manifest::key::kState));
      EXPECT_EQ(zst[i].at(manifest::key::kMarker), plain[i].at(manifest::key::kMarker));
      EXPECT_FALSE(plain[i].contains("file") || plain[i].contains("stored"));
      EXPECT_EQ(vorkel::test::Unsigned(plain[i].at(manifest::key::kBytes)),
                reference.files.at(path));
      EXPECT_EQ(vorkel::test::Unsigned(zst[i].at(manifest::key::kBytes)), reference.files.at(path));
      EXPECT_EQ(zst[i].at(manifest::key::kFile), name + kSuffix);
      EXPECT_EQ(vorkel::test::Unsigned(zst[i].at(manifest::key::kStored)),
                files.at(path + kSuffix));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CompressionTest,
    testing::Values(Setting{"Level1", "zstd:1"}, Setting{"Level19TwoThreads", "zstd:19:2"},
                    Setting{"DefaultLevel", "zstd"},
                    // Not a hundred thousand workers, made anew for
                    // every collection: as many as zstd takes.
                    Setting{"MoreThreadsThanZstdTakes", "zstd:1:100000", "zstd takes at most"}),
    [](const testing::TestParamInfo<Setting>& row) { return row.param.name; });

struct BadSetting {
  const char* name;
  const char* value;
  const char* warning;  // a fragment of the WARNING it gives
};

class BadCompressionTest : public testing::TestWithParam<BadSetting> {};

TEST_P(BadCompressionTest, WarnsAndWritesTheUncompressedFiles) {
  const Reference& reference = Uncompressed();
  HostRun run(GetParam().value);
  const ChildResult& result = run.result;
  ASSERT_TRUE(result.exited && result.exit_code == 0) << result.Describe();
  EXPECT_TRUE(result.HasContaining("WARNING", GetParam().warning)) << result.err;
  EXPECT_TRUE(result.HasContaining("WARNING", "written uncompressed")) << result.err;

  const std::map<std::string, uintmax_t> files = KernelFiles(run.data);
  ASSERT_EQ(files, reference.files);
  for (const auto& [name, size] : files) {
    EXPECT_TRUE(ReadFile(run.data / name) == ReadFile(reference.run->data / name)) << name;
  }
  std::string problems;
  const std::map<std::string, Json> kernels =
      KernelRecords(ManifestRecords(run.data, &problems), &problems);
  EXPECT_EQ(problems, "");
  for (const auto& [dir, record] : kernels) {
    EXPECT_EQ(record.at("files"), reference.kernels.at(dir).at("files")) << dir;
  }
  EXPECT_EQ(kernels.size(), reference.kernels.size());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadCompressionTest,
    testing::Values(
        BadSetting{"OtherCompressor", "gzip", "VORKEL_COMPRESS=gzip is not zstd"},
        BadSetting{"CapitalLetter", "Zstd", "VORKEL_COMPRESS=Zstd is not zstd"},
        BadSetting{"EmptyLevel", "zstd:", "VORKEL_COMPRESS=zstd: is not zstd"},
        BadSetting{"LevelNoNumber", "zstd:fast", "VORKEL_COMPRESS=zstd:fast is not zstd"},
        BadSetting{"NegativeThreads", "zstd:1:-2", "VORKEL_COMPRESS=zstd:1:-2 is not zstd"},
        BadSetting{"FourParts", "zstd:1:2:3", "VORKEL_COMPRESS=zstd:1:2:3 is not zstd"},
        BadSetting{"NoSuchLevel", "zstd:99", "zstd has no level 99"},
        // A lone "-" is no number, neither as a level nor as a count of threads.
        BadSetting{"LoneMinusLevel", "zstd:-", "VORKEL_COMPRESS=zstd:- is not zstd"},
        BadSetting{"LoneMinusThreads", "zstd:1:-", "VORKEL_COMPRESS=zstd:1:- is not zstd"},
        BadSetting{"PlusLevel", "zstd:+1", "VORKEL_COMPRESS=zstd:+1 is not zstd"},
        BadSetting{"LevelOutOfInt", "zstd:99999999999",
                   "VORKEL_COMPRESS=zstd:99999999999 is not zstd"}),
    [](const testing::TestParamInfo<BadSetting>& row) { return row.param.name; });

}  // namespace
}  // namespace vorkel::scale
