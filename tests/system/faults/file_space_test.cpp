// A file size limit below what the collector writes, and a data file system that fills up and
// then gets space back, each met by a real process: the scenario host, run under vorkel-collect
// with the collector preloaded in front of the stand-in runtime, sets its own file size limit
// (setrlimit, the hard limit left as it is) or fills the data file system between its calls,
// and goes on launching and synchronising afterwards.
//
// For every row: the program ends as it does without the collector (status 0, its last step
// played), a WARNING names the file that could not be written, every kernel log file holds
// its own launch's section or nothing, the manifest holds whole lines only, and the summary
// says what happened instead of blaming a process that kept no manifest.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/run_launcher.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
namespace layout = vorkel::layout;
namespace manifest = vorkel::manifest;
using Json = nlohmann::json;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;

namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();

enum class Fault {
  kManifestLimit,           // the limit lies below what the manifest reaches
  kKernelFileLimit,         // below a kernel log file's size, then raised again
  kKernelFileLimitGivenUp,  // the same, raised only after the sections were given up
  kFullThenSpace,           // the data file system fills up, then gets space back
  kFullToTheEnd,            // it fills up and stays full
  // The limit lies below what the logs hold at a collection, above each section: their
  // content cannot be staged, and is read in place.
  kStagingPastTheLimit,
  // The log file system is full at a collection, then gets space back: the same.
  kLogFileSystemFull,
};

struct Row {
  const char* name;
  const char* simulator;  // the stand-in's mode; the section order follows it
  Fault fault;
  bool compressed = false;  // kernel log files written as zstd frames
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// Each round launches add on stream 1 and mul on stream 2, then synchronises stream 1 and the
// device: two launches a round.
std::vector<std::string> Rounds(int count) {
  std::vector<std::string> commands;
  for (int i = 0; i < count; ++i) {
    commands.insert(commands.end(),
                    {"launch", "0", "1", "launch", "1", "2", "sync", "1", "devsync"});
  }
  return commands;
}

void Add(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A tmpfs of its own on the data (or log) directory, in a mount namespace of this test process
// alone.
class DataFileSystem {
 public:
  explicit DataFileSystem(const fs::path& data) : data_(data) {
    if (geteuid() != 0) {
      why_not_ = "mounting a file system for the data or log directory needs root";
      return;
    }
    why_not_ = vorkel::test::MountPrivateTmpfs(data, "size=4m,mode=0755");
    if (!why_not_.empty()) {
      return;
    }
    mounted_ = true;
  }
  ~DataFileSystem() {
    if (mounted_) {
      umount2(data_.c_str(), MNT_DETACH);
    }
  }
  DataFileSystem(const DataFileSystem&) = delete;
  DataFileSystem& operator=(const DataFileSystem&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path data_;
  bool mounted_ = false;
  std::string why_not_;
};

// The manifest's records; a failure for a line that is not a whole JSON object.
std::vector<Json> WholeRecords(const fs::path& manifest) {
  const std::string text = ReadFile(manifest);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the manifest ends in a cut line";
  std::vector<Json> records;
  for (const std::string& line : vorkel::test::SplitLines(text)) {
    const Json record = Json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << "not a whole record: " << line;
    if (record.is_object()) {
      records.push_back(record);
    }
  }
  return records;
}

std::vector<Json> OfType(const std::vector<Json>& records, const std::string& type) {
  std::vector<Json> of;
  for (const Json& r : records) {
    if (r.value(manifest::key::kType, "") == type) {
      of.push_back(r);
    }
  }
  return of;
}

// Checks that every kernel log file holds its own launch's section or nothing, and returns how
// many launches have all their files with their sections.
size_t ExpectOwnSectionsOrNothing(const fs::path& data, size_t launches) {
  size_t whole = 0;
  const auto directories = vorkel::robust::KernelDirectories(data);
  for (const auto& [name, k] : directories) {
    EXPECT_LT(k.number, launches) << name;
    size_t placed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(k.path)) {
      std::string file = entry.path().filename().string();
      std::string content = ReadFile(entry.path());
      const std::string suffix(layout::kCompressedSuffix);
      if (file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix) {
        file.resize(file.size() - suffix.size());
        const std::string zstd = vorkel::test::OnPath("zstd");
        EXPECT_NE(zstd, "") << "the zstd command is not on the path (scripts/setup.sh installs it)";
        const ChildResult decompressed = vorkel::test::Decompress(zstd, entry.path());
        EXPECT_TRUE(decompressed.exited && decompressed.exit_code == 0)
            << name << "/" << file << ": " << decompressed.Describe();
        content = decompressed.out;
      }
      EXPECT_NE(std::find(kCoreFiles.begin(), kCoreFiles.end(), file), kCoreFiles.end())
          << name << "/" << file;
      if (content.empty()) {
        continue;
      }
      const std::vector<std::string> sections = vorkel::robust::SplitSections(content);
      EXPECT_EQ(sections.size(), 1u) << name << "/" << file;
      EXPECT_EQ(vorkel::robust::TraceSequence(content, k.kernel), k.number)
          << name << "/" << file << ":\n"
          << content.substr(0, 200);
      const std::string end = std::string(layout::kMarker) + " " + k.kernel + " launch " +
                              std::to_string(k.number) + " end\n";
      EXPECT_TRUE(content.size() >= end.size() &&
                  content.compare(content.size() - end.size(), end.size(), end) == 0)
          << name << "/" << file << " does not end with its marker line";
      for (const std::string& line : vorkel::test::SplitLines(content)) {
        if (line.find(layout::kMarker) == std::string::npos) {
          EXPECT_NE(line.find(" file " + file + " "), std::string::npos) << name << ": " << line;
        }
      }
      ++placed;
    }
    whole += placed == kCoreFiles.size() ? 1 : 0;
  }
  return whole;
}

// The launcher's options for a run into `dirs` at `log_level`, the section order the one that
// the stand-in simulator's mode `simulator` needs.
std::vector<std::string> LauncherOptions(const vorkel::test::RunDirs& dirs,
                                         const std::string& log_level, const char* simulator) {
  return {"--data-path",     dirs.data().string(),
          "--camodel-log",   dirs.camodel().string(),
          "--log-level",     log_level,
          "--section-order", std::string(simulator) == "launch" ? "launch" : "stream",
          "--no-progress"};
}

class FileSpace : public testing::TestWithParam<Row> {};

TEST_P(FileSpace, TheProgramGoesOnAndTheSummarySaysWhatHappened) {
  const Row& row = GetParam();
  if (const std::string why = vorkel::test::WhyNotOnPath("zstd"); row.compressed && !why.empty()) {
    GTEST_SKIP() << why;
  }
  const vorkel::test::RunDirs dirs;
  const fs::path manifest = dirs.data() / layout::kManifestFileName;
  const fs::path json_file = dirs.root() / "summary.json";
  std::map<std::string, std::string> env = {{"STANDIN_SIMULATOR", row.simulator}};
  std::vector<std::string> commands = {"func", "0", "add", "func", "1", "mul"};
  size_t launches = 0;
  uint64_t limit = 0;
  // What a WARNING must say, and about which file.
  std::string reason = "File too large";
  std::string file_named;
  std::unique_ptr<DataFileSystem> mounted;
  // A file system of its own on `where`; why not, when it cannot be had.
  const auto mount = [&mounted](const fs::path& where) {
    mounted = std::make_unique<DataFileSystem>(where);
    return mounted->why_not();
  };
  switch (row.fault) {
    case Fault::kManifestLimit:
      // From the start: the run record and the first collections fit, the later records not.
      limit = 6144;
      Add(commands, {"fsize", std::to_string(limit)});
      Add(commands, Rounds(8));
      launches = 16;
      file_named = manifest.string();
      break;
    case Fault::kKernelFileLimit:
    case Fault::kKernelFileLimitGivenUp: {
      // Sections of some 28 KiB, written during the launch calls, before the limit is set
      // below them; the collections then cannot place them until it is raised again.
      // Compressed, some 3 KiB of zstd frame for 210 KiB of trace.
      env["STANDIN_TRACE_LINES"] = row.compressed ? "3000" : "400";
      // A device binary larger than the limit first: its dump is not made, none cut short.
      Add(commands, {"fsize", "1000", "all", "0", vorkel::robust::StreamObject(0), "fsize", "max"});
      limit = row.compressed ? 3000 : 16384;
      Add(commands, {"launch", "0", "1", "launch", "1", "2", "fsize", std::to_string(limit)});
      const bool given_up = row.fault == Fault::kKernelFileLimitGivenUp;
      for (int i = 0; i < (given_up ? 17 : 3); ++i) {
        Add(commands, {"sync", "1"});
      }
      Add(commands, {"fsize", "max"});
      Add(commands, Rounds(2));
      launches = 6;
      file_named = (dirs.data() / "add_0" / kCoreFiles[0]).string() +
                   (row.compressed ? std::string(layout::kCompressedSuffix) : std::string());
      break;
    }
    case Fault::kFullThenSpace:
    case Fault::kFullToTheEnd: {
      if (const std::string why = mount(dirs.data()); !why.empty()) {
        GTEST_SKIP() << why;
      }
      const std::string ballast = (dirs.data() / "ballast").string();
      Add(commands, Rounds(2));
      Add(commands, {"fill", ballast});
      Add(commands, Rounds(3));
      launches = 10;
      if (row.fault == Fault::kFullThenSpace) {
        Add(commands, {"remove", ballast});
        Add(commands, Rounds(3));
        launches = 16;
      }
      reason = "No space left on device";
      break;
    }
    case Fault::kStagingPastTheLimit:
      // Three sections of some 28 KiB in each log when the limit is set, at 64 KiB: each
      // section fits in its kernel log file, the three together in no staging file.
      env["STANDIN_TRACE_LINES"] = "400";
      Add(commands, {"launch", "0", "1", "launch", "1", "2", "launch", "0", "1", "fsize", "65536",
                     "sync", "1", "fsize", "max"});
      Add(commands, Rounds(2));
      launches = 7;
      reason.clear();  // nothing to say: the collection reads the logs in place
      break;
    case Fault::kLogFileSystemFull: {
      if (const std::string why = mount(dirs.camodel()); !why.empty()) {
        GTEST_SKIP() << why;
      }
      const std::string ballast = (dirs.camodel() / "ballast").string();
      Add(commands, Rounds(1));
      Add(commands, {"launch", "0", "1", "launch", "1", "2", "fill", ballast, "sync", "1",
                     "devsync", "remove", ballast});
      Add(commands, Rounds(2));
      launches = 8;
      reason.clear();
      break;
    }
  }
  Add(commands, {"print", "done"});

  std::vector<std::string> args = LauncherOptions(dirs, "2", row.simulator);
  if (row.compressed) {
    Add(args, {"--compress", "zstd:1:4"});
  }
  Add(args, {"--json", json_file.string(), "--", vorkel::test::ScenarioHost()});
  Add(args, commands);
  const ChildResult r = vorkel::test::RunLauncher(args, env);

  // The program went on to its end, as it does without the collector.
  ASSERT_FALSE(r.timed_out) << r.Describe();
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.Describe();

  // Said, and the file named.
  if (!reason.empty()) {
    EXPECT_TRUE(r.HasContaining("WARNING", reason)) << r.Describe();
  }
  if (!file_named.empty()) {
    EXPECT_TRUE(r.HasContaining("WARNING", file_named)) << r.Describe();
  }

  // The manifest: whole records only, never past the limit, the later records kept.
  const std::vector<Json> records = WholeRecords(manifest);
  if (limit != 0 && row.fault == Fault::kManifestLimit) {
    EXPECT_LE(fs::file_size(manifest), limit);
  }
  const std::vector<Json> unwritten =
      OfType(records, manifest::Text(manifest::RecordType::kUnwritten));
  const std::vector<Json> kernels = OfType(records, manifest::Text(manifest::RecordType::kKernel));
  const size_t whole = ExpectOwnSectionsOrNothing(dirs.data(), launches);
  const Json summary = Json::parse(ReadFile(json_file), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << r.Describe();
  std::map<std::string, std::string> warnings;
  for (const Json& w : summary.at("warnings")) {
    warnings[w.at("kind").get<std::string>()] = w.at("message").get<std::string>();
  }
  const auto unrecorded = warnings.find("unrecorded_kernels");
  if (unrecorded != warnings.end()) {
    EXPECT_EQ(unrecorded->second.find("kept no manifest"), std::string::npos) << unrecorded->second;
  }

  switch (row.fault) {
    case Fault::kManifestLimit: {
      // Every kernel log file fits: all launches have their sections; the manifest stopped
      // before the limit and says why.
      EXPECT_EQ(whole, launches);
      ASSERT_EQ(unwritten.size(), 1u) << ReadFile(manifest);
      EXPECT_EQ(unwritten[0].at(manifest::key::kCause),
                manifest::Text(manifest::Cause::kFileSizeLimit));
      EXPECT_TRUE(unwritten[0].at(manifest::key::kUntilNs).is_null());
      EXPECT_LT(kernels.size(), launches);
      EXPECT_EQ(warnings.count("file_size_limit"), 1u) << summary.at("warnings").dump(1);
      ASSERT_NE(unrecorded, warnings.end()) << summary.at("warnings").dump(1);
      EXPECT_NE(unrecorded->second.find("file size limit"), std::string::npos);
      break;
    }
    case Fault::kKernelFileLimit: {
      // Kept in their logs while the limit stood, placed once it was raised.
      EXPECT_TRUE(r.HasContaining("WARNING", "Device binary was not dumped")) << r.Describe();
      EXPECT_EQ(vorkel::robust::DumpFiles(dirs.data()).size(), 0u);
      EXPECT_EQ(whole, launches);
      EXPECT_EQ(kernels.size(), launches);
      EXPECT_EQ(summary.at("totals").at("dropped_sections"), 0);
      EXPECT_EQ(warnings.count("unrecorded_kernels"), 0u);
      break;
    }
    case Fault::kKernelFileLimitGivenUp: {
      // The first two launches' sections were given up, said with their cause; the launches
      // after them have theirs.
      EXPECT_EQ(whole, launches - 2);
      for (const char* dir : {"add_0", "mul_1"}) {
        for (const std::string& file : kCoreFiles) {
          EXPECT_FALSE(fs::exists(dirs.data() / dir / file)) << dir << "/" << file;
        }
      }
      EXPECT_TRUE(r.HasContaining("WARNING", "is given up")) << r.Describe();
      EXPECT_EQ(kernels.size(), launches);
      size_t dropped = 0;
      for (const Json& k : kernels) {
        for (const Json& f : k.at(manifest::key::kFiles)) {
          if (f.at(manifest::key::kState) == manifest::Text(manifest::FileState::kDropped)) {
            ++dropped;
            EXPECT_EQ(f.value(manifest::key::kCause, ""),
                      manifest::Text(manifest::Cause::kFileSizeLimit))
                << k.dump();
          }
        }
      }
      EXPECT_EQ(dropped, 2 * kCoreFiles.size());
      EXPECT_EQ(summary.at("totals").at("dropped_sections"), dropped);
      ASSERT_EQ(warnings.count("dropped_sections"), 1u);
      EXPECT_NE(warnings["dropped_sections"].find("file size limit"), std::string::npos);
      EXPECT_EQ(warnings.count("unrecorded_kernels"), 0u);
      break;
    }
    case Fault::kFullThenSpace: {
      // Every section kept in its log while the file system was full reached its own kernel
      // once there was space again; the manifest's records that waited are in it, with those
      // made afterwards, and it says that they waited, and why.
      EXPECT_EQ(whole, launches);
      EXPECT_EQ(kernels.size(), launches);
      ASSERT_FALSE(unwritten.empty()) << ReadFile(manifest);
      EXPECT_EQ(unwritten.back().at(manifest::key::kCause),
                manifest::Text(manifest::Cause::kFileSystemFull));
      EXPECT_TRUE(unwritten.back().at(manifest::key::kUntilNs).is_number());
      EXPECT_GT(unwritten.back().at(manifest::key::kWaiting).get<uint64_t>(), 0u);
      EXPECT_EQ(OfType(records, "end").size(), 1u);
      EXPECT_EQ(warnings.count("file_system_full"), 1u) << summary.at("warnings").dump(1);
      EXPECT_EQ(warnings.count("unrecorded_kernels"), 0u) << summary.at("warnings").dump(1);
      EXPECT_EQ(summary.at("totals").at("launches"), launches);
      break;
    }
    case Fault::kStagingPastTheLimit:
    case Fault::kLogFileSystemFull: {
      // Every launch has its sections, the ones collected while the logs could not be staged
      // as well as those after; nothing was dropped, and nothing is left in the logs.
      EXPECT_EQ(whole, launches);
      EXPECT_EQ(kernels.size(), launches);
      EXPECT_EQ(summary.at("totals").at("dropped_sections"), 0);
      EXPECT_EQ(warnings.count("unrecorded_kernels"), 0u) << summary.at("warnings").dump(1);
      EXPECT_EQ(warnings.count("uncollected_logs"), 0u) << summary.at("warnings").dump(1);
      EXPECT_FALSE(r.HasContaining("WARNING", "")) << r.Describe();
      break;
    }
    case Fault::kFullToTheEnd: {
      // The launches before the file system filled up have their sections, the others stay
      // in the logs; the summary says that the file system is full, whether or not the
      // manifest still had room to say so itself.
      EXPECT_GE(whole, 4u);
      EXPECT_LT(whole, launches);
      EXPECT_TRUE(summary.at("data_file_system_full").get<bool>());
      EXPECT_EQ(warnings.count("file_system_full"), 1u) << summary.at("warnings").dump(1);
      if (unrecorded != warnings.end()) {
        EXPECT_NE(unrecorded->second.find("file system was full"), std::string::npos);
      }
      // The sections that could not be placed are still in the logs, and said to be there
      // for that reason.
      ASSERT_EQ(warnings.count("uncollected_logs"), 1u) << summary.at("warnings").dump(1);
      EXPECT_NE(warnings["uncollected_logs"].find("file system was full"), std::string::npos)
          << warnings["uncollected_logs"];
      break;
    }
  }
  vorkel::robust::Figures(
      "%s: manifest %ju bytes, %zu records, %zu unwritten records, %zu of %zu "
      "launches with all their sections",
      row.name, static_cast<uintmax_t>(fs::file_size(manifest)), records.size(), unwritten.size(),
      whole, launches);
}

// Where the order of sections matters, in both of the stand-in simulator's modes. A limit below a
// kernel log file's size needs the sections in the logs before the collection that places them:
// with the simulator writing at synchronisation the stand-in, in the same process, would first
// meet the limit itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileSpace,
    testing::Values(Row{"ManifestLimitLaunch", "launch", Fault::kManifestLimit},
                    Row{"ManifestLimitSync", "sync", Fault::kManifestLimit},
                    Row{"KernelFileLimit", "launch", Fault::kKernelFileLimit},
                    Row{"KernelFileLimitCompressed", "launch", Fault::kKernelFileLimit, true},
                    Row{"KernelFileLimitGivenUp", "launch", Fault::kKernelFileLimitGivenUp},
                    Row{"FullThenSpaceLaunch", "launch", Fault::kFullThenSpace},
                    Row{"FullThenSpaceSync", "sync", Fault::kFullThenSpace},
                    Row{"FullToTheEndLaunch", "launch", Fault::kFullToTheEnd},
                    Row{"FullToTheEndSync", "sync", Fault::kFullToTheEnd},
                    Row{"StagingPastTheLimit", "launch", Fault::kStagingPastTheLimit},
                    Row{"StagingPastTheLimitCompressed", "launch", Fault::kStagingPastTheLimit,
                        true},
                    Row{"LogFileSystemFullThenSpace", "launch", Fault::kLogFileSystemFull}),
    [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace

namespace {

// Standard error sent to a file that the program's file size limit holds: the collector's own
// lines, many at log level 3, stop before the limit rather than end the program.
TEST(FileSpaceStandardError, ACollectorLineThatWouldPassTheLimitIsLeftOut) {
  const uint64_t limit = 4096;
  for (const char* simulator : {"launch", "sync"}) {
    SCOPED_TRACE(simulator);
    const vorkel::test::RunDirs dirs;
    const fs::path err = dirs.root() / "err.txt";
    std::vector<std::string> args = LauncherOptions(dirs, "3", simulator);
    Add(args, {"--", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + err.string(),
               vorkel::test::ScenarioHost(), "func", "0", "add", "func", "1", "mul", "fsize",
               std::to_string(limit)});
    Add(args, Rounds(6));
    Add(args, {"print", "done"});
    const ChildResult r = vorkel::test::RunLauncher(args, {{"STANDIN_SIMULATOR", simulator}});
    ASSERT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.Describe();
    const std::string lines = ReadFile(err);
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LE(lines.size(), limit);
    EXPECT_TRUE(lines.empty() || lines.back() == '\n') << "a line was cut";
    EXPECT_EQ(ExpectOwnSectionsOrNothing(dirs.data(), 12), 12u);
  }
}

}  // namespace
