// The collection end to end: host programs run as real processes with the collector
// preloaded in front of the stand-in runtime, whose simulator appends each accepted launch's
// trace, closed by a "+++++" line, to every per-core log file.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "utils/content_hash.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::RunScenario;
using vorkel::test::TempDir;
using vorkel::test::WriteFile;

namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
using vorkel::test::StreamText;

// The trace that the stand-in simulator writes into `file` for one launch (three lines and
// the marker line).
std::string Trace(const std::string& kernel, uint64_t launch, int stream, const std::string& file) {
  return vorkel::test::StandinTrace(kernel, launch, stream, file);
}

// The collection's own DEBUG lines, in order.
std::vector<std::string> CollectionLines(const ChildResult& result) {
  std::vector<std::string> lines;
  for (const std::string& message : result.Messages("DEBUG")) {
    if (message.rfind("Dump", 0) == 0 || message.rfind("Nothing to dump", 0) == 0) {
      lines.push_back(message);
    }
  }
  return lines;
}

class CollectionTest : public testing::Test {
 protected:
  CollectionTest() {
    fs::create_directory(data_);
    fs::create_directory(camodel_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"VORKEL_DATA_PATH", data_.string()},
            {"VORKEL_CAMODEL_LOG", camodel_.string()},
            {"VORKEL_LOG_LEVEL", "3"}};
  }

  // `more` adds to the collector's and the stand-in's settings, or changes them.
  ChildResult RunHost(const std::vector<std::string>& steps,
                      const std::map<std::string, std::string>& more = {}) const {
    vorkel::test::ChildOptions options;
    options.argv.push_back(VORKEL_TEST_COLLECTION_HOST);
    options.argv.insert(options.argv.end(), steps.begin(), steps.end());
    options.env = Env();
    for (const auto& [name, value] : more) {
      options.env[name] = value;
    }
    return vorkel::test::RunChild(options);
  }

  // `directory` holds exactly the trace of one launch in every log file.
  void ExpectTrace(const std::string& directory, const std::string& kernel, uint64_t launch,
                   int stream) const {
    SCOPED_TRACE(directory);
    for (const std::string& file : kCoreFiles) {
      EXPECT_EQ(ReadFile(data_ / directory / file), Trace(kernel, launch, stream, file)) << file;
    }
  }

  void ExpectEmptyFiles(const std::string& directory) const {
    SCOPED_TRACE(directory);
    for (const std::string& file : kCoreFiles) {
      EXPECT_TRUE(fs::is_regular_file(data_ / directory / file)) << file;
      EXPECT_EQ(ReadFile(data_ / directory / file), "") << file;
    }
  }

  void ExpectLogsEmpty() const {
    for (const std::string& file : kCoreFiles) {
      EXPECT_EQ(ReadFile(camodel_ / file), "") << file;
    }
  }

  TempDir root_;
  const fs::path data_ = root_ / "data";
  const fs::path camodel_ = root_ / "camodel";
};

TEST_F(CollectionTest, EveryKernelDirectoryHoldsItsOwnLaunchsTrace) {
  const ChildResult r = RunScenario(
      {"func",  "0", "add",  "func",   "1",      "mul",  "launch", "0",      "1",    "launch",
       "1",     "1", "sync", "1",      "launch", "1",    "1",      "launch", "0",    "1",
       "tsync", "1", "0",    "launch", "0",      "null", "sync",   "null",   "sync", "1"},
      Env());
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();

  ExpectTrace("add_0", "add", 0, 1);
  ExpectTrace("mul_1", "mul", 1, 1);
  ExpectTrace("mul_2", "mul", 2, 1);
  ExpectTrace("add_3", "add", 3, 1);
  ExpectTrace("add_4", "add", 4, -1);
  ExpectLogsEmpty();
  EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
  const std::string s1 = StreamText(1);
  EXPECT_EQ(CollectionLines(r), (std::vector<std::string>{
                                    "Dumping results for stream " + s1,
                                    "Dump results for kernel add_0",
                                    "Dump results for kernel mul_1",
                                    "Dumping results for stream " + s1,
                                    "Dump results for kernel mul_2",
                                    "Dump results for kernel add_3",
                                    "Dumping results for stream (nil)",
                                    "Dump results for kernel add_4",
                                    "Nothing to dump for stream " + s1,
                                }));
}

TEST_F(CollectionTest, SynchronisationsCollectOnTheResultsThatFinishAStream) {
  const struct {
    const char* name;
    std::vector<std::string> sync;
    bool collected;
  } cases[] = {
      {"stream, success", {"sync", "1"}, true},
      {"stream, failure", {"result", "rtStreamSynchronize", "1", "7", "sync", "1"}, false},
      {"with time-out, success", {"tsync", "1", "100"}, true},
      {"with time-out, time-out",
       {"result", "rtStreamSynchronizeWithTimeout", "1", "507046", "tsync", "1", "100"},
       true},
      {"with time-out, failure",
       {"result", "rtStreamSynchronizeWithTimeout", "1", "507045", "tsync", "1", "100"},
       false},
      {"device, success", {"devsync"}, true},
      {"device, failure", {"result", "rtDeviceSynchronize", "1", "7", "devsync"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directory(data_);
    for (const std::string& file : kCoreFiles) {
      fs::remove(camodel_ / file);
    }
    std::vector<std::string> commands = {"func", "0", "k", "launch", "0", "1"};
    commands.insert(commands.end(), c.sync.begin(), c.sync.end());

    const ChildResult r = RunScenario(commands, Env());

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    if (c.collected) {
      ExpectTrace("k_0", "k", 0, 1);
      ExpectLogsEmpty();
    } else {
      EXPECT_FALSE(fs::exists(data_ / "k_0"));
      EXPECT_EQ(ReadFile(camodel_ / kCoreFiles[0]), Trace("k", 0, 1, kCoreFiles[0]));
    }
  }
}

TEST_F(CollectionTest, TakesOnlySimulatorLogsDirectlyInTheLogDirectory) {
  const std::vector<std::string> files = {"core0_instr_log.dump.1", "Core0_instr_log.dump",
                                          "xcore0_instr_log.dump"};
  fs::create_directory(camodel_ / "sub");
  WriteFile(camodel_ / "sub" / "core0_instr_log.dump", "deeper\n+++++\n");
  std::map<std::string, std::string> env = Env();
  env["STANDIN_CORE_FILES"] = files[0] + "," + files[1] + "," + files[2];

  const ChildResult r = RunScenario({"func", "0", "k", "launch", "0", "1", "sync", "1"}, env);

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_EQ(ReadFile(data_ / "k_0" / files[0]), Trace("k", 0, 1, files[0]));
  EXPECT_EQ(ReadFile(camodel_ / files[0]), "");
  for (const std::string& ignored : {files[1], files[2]}) {
    EXPECT_FALSE(fs::exists(data_ / "k_0" / ignored)) << ignored;
    EXPECT_EQ(ReadFile(camodel_ / ignored), Trace("k", 0, 1, ignored)) << ignored;
  }
  EXPECT_EQ(ReadFile(camodel_ / "sub" / "core0_instr_log.dump"), "deeper\n+++++\n");
  EXPECT_FALSE(fs::exists(data_ / "k_0" / "sub"));
}

TEST_F(CollectionTest, DeviceSynchronisationHandsEveryStreamItsSectionsInOneCollection) {
  // The launch on stream 2 comes first; the streams are handed over in ascending handle order,
  // as one collection. A simulator that writes a stream's sections at its synchronisation
  // writes them in that order too; one that writes at launch needs launch order.
  const struct {
    const char* name;
    const char* simulator;
    const char* order;
  } cases[] = {{"sections written at synchronisation", "sync", "stream"},
               {"sections written at launch", "launch", "launch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directory(data_);
    auto env = Env();
    env["STANDIN_SIMULATOR"] = c.simulator;
    env["VORKEL_SECTION_ORDER"] = c.order;

    const ChildResult r =
        RunScenario({"func", "0", "k", "launch", "0", "2", "launch", "0", "1", "devsync"}, env);

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    ExpectTrace("k_0", "k", 0, 2);
    ExpectTrace("k_1", "k", 1, 1);
    ExpectLogsEmpty();
    EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
  }
  // The DEBUG lines name each stream before its kernels.
  const ChildResult r =
      RunScenario({"func", "0", "k", "launch", "0", "2", "launch", "0", "1", "devsync"}, [&] {
        auto env = Env();
        env["STANDIN_SIMULATOR"] = "sync";
        return env;
      }());
  EXPECT_EQ(CollectionLines(r), (std::vector<std::string>{
                                    "Dumping results for stream " + StreamText(1),
                                    "Dump results for kernel k_1",
                                    "Dumping results for stream " + StreamText(2),
                                    "Dump results for kernel k_0",
                                }));
}

TEST_F(CollectionTest, MissingLogDirectoryKeepsTheRecordUntilItIsBack) {
  const std::string away = (root_ / "away").string();
  const ChildResult r = RunHost({"func",
                                 "0",
                                 "k",
                                 "launch",
                                 "0",
                                 "1",
                                 "launch",
                                 "0",
                                 "1",
                                 "rename",
                                 camodel_.string(),
                                 away,
                                 "sync",
                                 "2",
                                 "sync",
                                 "1",
                                 "rename",
                                 away,
                                 camodel_.string(),
                                 "launch",
                                 "0",
                                 "1",
                                 "sync",
                                 "1"});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  // The stream without a record needs no directory; the other one fails and says why.
  EXPECT_TRUE(r.Has("DEBUG", "Nothing to dump for stream " + StreamText(2))) << r.Describe();
  const std::vector<std::string> warnings = r.Messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u) << r.Describe();
  EXPECT_EQ(warnings[0].rfind("DumpSimulatorLogs failed: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(camodel_.string()), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("No such file or directory"), std::string::npos) << warnings[0];
  ExpectTrace("k_0", "k", 0, 1);
  ExpectTrace("k_1", "k", 1, 1);
  ExpectTrace("k_2", "k", 2, 1);
  ExpectLogsEmpty();
}

TEST_F(CollectionTest, AFailedWriteKeepsTheSectionsInTheLogsForTheNextCollection) {
  const ChildResult r = RunHost({"func", "0", "k", "launch", "0", "1", "launch", "0", "1", "fsize",
                                 "150", "sync", "1", "fsize", "max", "sync", "1"});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const std::vector<std::string> warnings = r.Messages("WARNING");
  // One for each kernel and log whose section could not be written.
  ASSERT_EQ(warnings.size(), 2 * kCoreFiles.size()) << r.Describe();
  for (const std::string& warning : warnings) {
    EXPECT_NE(warning.find("File too large"), std::string::npos) << warning;
    EXPECT_NE(warning.find("it stays in the log for the next collection"), std::string::npos)
        << warning;
  }
  EXPECT_NE(warnings[0].find((data_ / "k_0").string()), std::string::npos) << warnings[0];
  // The kernels were handed over once; the next collection placed what their logs kept.
  const std::vector<std::string> lines = CollectionLines(r);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dump results for kernel k_0"), 1);
  ExpectTrace("k_0", "k", 0, 1);
  ExpectTrace("k_1", "k", 1, 1);
  ExpectLogsEmpty();
}

// Compressed, a section is written whole or not at all whether the collecting thread
// compressed it (a small one) or a worker did (one past 512 KiB): a write that fails keeps it
// in its log, said in a WARNING, and the next collection places it, with later launches'.
// The simulator writes during the launch calls: the file size limit that makes the collection's
// writes fail would stop a simulator that writes at the synchronisation as well.
struct CompressedFault {
  const char* name;
  unsigned lines;  // of each trace: 3 give a small section, 12,000 one of some 800 KiB
};

class CompressedFaultTest : public CollectionTest,
                            public testing::WithParamInterface<CompressedFault> {};

TEST_P(CompressedFaultTest, AFailedCompressedWriteKeepsTheSectionForTheNextCollection) {
  if (const std::string why = vorkel::test::WhyNotOnPath("zstd"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string zstd = vorkel::test::OnPath("zstd");
  const CompressedFault& c = GetParam();
  const ChildResult r =
      RunHost({"func", "0",    "k", "launch", "0",   "1",      "launch", "0", "1",    "fsize",
               "20",   "sync", "1", "fsize",  "max", "launch", "0",      "1", "sync", "1"},
              {{"VORKEL_COMPRESS", "zstd:1:4"},
               {"STANDIN_SIMULATOR", "launch"},
               {"VORKEL_SECTION_ORDER", "launch"},
               {"STANDIN_TRACE_LINES", std::to_string(c.lines)},
               {"VORKEL_MANIFEST", "1"}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  // One for each kernel and log whose section could not be written, and the manifest's own
  // write, which the file size limit stops too and the next collection makes good.
  size_t kept = 0;
  for (const std::string& warning : r.Messages("WARNING")) {
    if (warning.find("it stays in the log for the next collection") != std::string::npos) {
      ++kept;
    } else {
      EXPECT_EQ(warning.rfind("Cannot write the manifest", 0), 0u) << warning;
    }
  }
  EXPECT_EQ(kept, 2 * kCoreFiles.size()) << r.Describe();
  const std::string manifest = ReadFile(data_ / vorkel::layout::kManifestFileName);
  for (uint64_t launch = 0; launch < 3; ++launch) {
    const std::string directory = "k_" + std::to_string(launch);
    SCOPED_TRACE(directory);
    for (const std::string& file : kCoreFiles) {
      const fs::path compressed = data_ / directory / (file + ".zst");
      EXPECT_FALSE(fs::exists(data_ / directory / file));
      vorkel::test::ChildOptions unzip;
      unzip.argv = {zstd, "-d", "-c", "-q", "--", compressed.string()};
      unzip.preload = false;
      const ChildResult out = vorkel::test::RunChild(unzip);
      EXPECT_EQ(out.exit_code, 0) << out.Describe();
      const std::string trace = vorkel::test::StandinTrace("k", launch, 1, file, c.lines);
      EXPECT_TRUE(out.out == trace) << file << ": " << out.out.size() << " bytes";
      // The manifest holds the hash of the trace, taken as it was copied: in the collection
      // that placed it, a later one for the sections kept.
      vorkel::utils::ContentHash hash;
      hash.Add(trace.data(), trace.size());
      EXPECT_NE(manifest.find(std::string("\"") + vorkel::manifest::key::kHash + "\":\"" +
                              vorkel::utils::HashText(hash.value()) + "\""),
                std::string::npos)
          << file;
    }
  }
  ExpectLogsEmpty();
}

INSTANTIATE_TEST_SUITE_P(Sizes, CompressedFaultTest,
                         testing::Values(CompressedFault{"Small", 3},
                                         CompressedFault{"Large", 12000}),
                         [](const testing::TestParamInfo<CompressedFault>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(CollectionTest, SectionsKeptForOneStreamAreNeverGivenToAnother) {
  // Stream 1's sections cannot be written and stay at the head of every log; stream 2 is
  // collected next. Its kernel must receive its own section, and stream 1's kernel its own.
  const ChildResult r = RunHost({"func", "0", "k", "launch", "0", "1", "fsize", "150", "sync", "1",
                                 "fsize", "max", "launch", "0", "2", "sync", "2", "sync", "1"});

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  ASSERT_EQ(r.Messages("WARNING").size(), kCoreFiles.size()) << r.Describe();
  ExpectTrace("k_0", "k", 0, 1);
  ExpectTrace("k_1", "k", 1, 2);
  ExpectLogsEmpty();
  const std::vector<std::string> lines = CollectionLines(r);
  EXPECT_EQ(lines.back(), "Nothing to dump for stream " + StreamText(1)) << r.err;
}

TEST_F(CollectionTest, Sigusr1CollectsEveryStreamAndEndsTheProcess) {
  const ChildResult r = RunScenario({"func", "0", "k", "launch", "0", "1", "launch", "0", "2",
                                     "launch", "0", "3", "raise", "USR1", "sleep", "10000"},
                                    Env());

  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("SimCollector is automatically de-initialized"), std::string::npos)
      << r.Describe();
  ExpectTrace("k_0", "k", 0, 1);
  ExpectTrace("k_1", "k", 1, 2);
  ExpectTrace("k_2", "k", 2, 3);
  ExpectLogsEmpty();
  EXPECT_EQ(CollectionLines(r), (std::vector<std::string>{
                                    "Dumping results for stream " + StreamText(1),
                                    "Dump results for kernel k_0",
                                    "Dumping results for stream " + StreamText(2),
                                    "Dump results for kernel k_1",
                                    "Dumping results for stream " + StreamText(3),
                                    "Dump results for kernel k_2",
                                }));
}

// The stand-in simulator's modes, which every test picks by name or takes by default: one it
// does not know is said, never taken for the default unnoticed.
TEST_F(CollectionTest, TheStandinSimulatorTakesItsModesByNameAndSaysAnUnknownOne) {
  const struct {
    std::optional<std::string> mode;  // unset: the default
    bool written;                     // the launch's trace is in the logs with no synchronisation
    bool said;
  } cases[] = {{std::nullopt, true, false}, {"launch", true, false}, {"sync", false, false},
               {"off", false, false},       {"snyc", true, true},    {"Launch", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(unset)"));
    for (const std::string& file : kCoreFiles) {
      fs::remove(camodel_ / file);
    }
    vorkel::test::ChildOptions options;
    options.argv = {vorkel::test::ScenarioHost(), "func", "0", "k", "launch", "0", "1"};
    options.env = {{"VORKEL_CAMODEL_LOG", camodel_.string()}};
    if (c.mode) {
      options.env["STANDIN_SIMULATOR"] = *c.mode;
    }
    options.preload = false;  // the stand-in alone
    const ChildResult r = vorkel::test::RunChild(options);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    for (const std::string& file : kCoreFiles) {
      EXPECT_EQ(ReadFile(camodel_ / file), c.written ? Trace("k", 0, 1, file) : "") << file;
    }
    if (!c.said) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    const std::vector<std::string> lines = vorkel::test::SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("STANDIN_SIMULATOR=\"" + *c.mode + "\""), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("launch mode"), std::string::npos) << lines[0];
  }
}

// A simulator that keeps each log open without O_APPEND writes its next trace at its old
// offset once the collector has emptied the log: a hole stands before it, growing by a trace
// at each synchronisation. No NUL byte of it reaches a kernel file, each log is named once in
// a WARNING that says why, and the kernel files take the disk space of the traces only.
class CollectionHoleTest : public CollectionTest,
                           public testing::WithParamInterface<const char*> {};

// Bytes a file takes on disk.
uint64_t Allocated(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

TEST_P(CollectionHoleTest, AHoleLeftByTheEmptyingIsSkippedAndSaidOnce) {
  constexpr int kSections = 2000;
  std::vector<std::string> commands = {"func", "0", "k"};
  for (int i = 0; i < kSections; ++i) {
    commands.insert(commands.end(), {"launch", "0", "1", "sync", "1"});
  }
  // Further launches and synchronisations, of the stream and of the device.
  commands.insert(commands.end(), {"launch", "0", "1", "launch", "0", "1", "devsync", "launch", "0",
                                   "1", "tsync", "1", "100"});
  constexpr int kLaunches = kSections + 3;
  std::map<std::string, std::string> env = Env();
  env["VORKEL_LOG_LEVEL"] = "1";
  env["STANDIN_WRITER"] = "offset";
  env["STANDIN_SIMULATOR"] = GetParam();

  const ChildResult r = RunScenario(commands, env);

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  uint64_t apparent = 0;
  uint64_t allocated = 0;
  uint64_t traces = 0;
  size_t with_nul = 0;
  for (int i = 0; i < kLaunches; ++i) {
    const std::string directory = "k_" + std::to_string(i);
    for (const std::string& file : kCoreFiles) {
      const std::string content = ReadFile(data_ / directory / file);
      const std::string trace = Trace("k", static_cast<uint64_t>(i), 1, file);
      with_nul += content.find('\0') != std::string::npos ? 1 : 0;
      EXPECT_EQ(content, trace) << directory << "/" << file;
      apparent += content.size();
      allocated += Allocated(data_ / directory / file);
      traces += trace.size();
    }
  }
  EXPECT_EQ(with_nul, 0u) << "kernel files with NUL bytes";
  EXPECT_EQ(apparent, traces);
  uint64_t log_apparent = 0;
  uint64_t log_allocated = 0;
  for (const std::string& file : kCoreFiles) {
    log_apparent += fs::file_size(camodel_ / file);
    log_allocated += Allocated(camodel_ / file);
  }
  std::printf(
      "%d sections per log: kernel files %llu bytes (%llu on disk), logs now %llu bytes "
      "long (%llu on disk)\n",
      kLaunches, static_cast<unsigned long long>(apparent),
      static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(log_apparent),
      static_cast<unsigned long long>(log_allocated));
  // Each log said once, with the reason; nothing else is warned about.
  const std::vector<std::string> warnings = r.Messages("WARNING");
  EXPECT_EQ(warnings.size(), kCoreFiles.size()) << r.Describe();
  for (const std::string& file : kCoreFiles) {
    const std::string path = (camodel_ / file).string();
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                              return w.find(path + " grew back at its old offset") !=
                                         std::string::npos &&
                                     w.find("keeps it open without O_APPEND") != std::string::npos;
                            }),
              1)
        << file << "\n"
        << r.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Simulator, CollectionHoleTest, testing::Values("launch", "sync"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) + "Mode";
                         });

}  // namespace
