// The collector under load: a real host process with many threads that register kernels and
// binaries, launch on their own streams and synchronise streams and the device at the same
// time, with the stand-in simulator writing each stream's traces when it is synchronised.
//
// The simulator's log files are shared by all streams and a collection hands their sections,
// by position, to the kernels of the one stream that it collects. The host therefore keeps
// each stream on one thread and lets no two synchronisations overlap (see its Gate), which is
// what makes the outcome exact: every kernel directory must hold its own launch's trace.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;

namespace {

constexpr int kStreams = 16;
constexpr int kRegistrars = 4;
constexpr int kRounds = vorkel::robust::kSanitized ? 100 : 200;

struct ExpectedLaunch {
  std::string collector_name;
  std::string standin_name;
  char expect;
};

// The stream index that a kernel name of the stress host carries: s<index>_l<round> or
// s<index>h_<key>; -1 for any other name.
int StreamOfKernel(const std::string& kernel) {
  size_t end = 1;
  while (end < kernel.size() && kernel[end] >= '0' && kernel[end] <= '9') {
    ++end;
  }
  if (kernel.empty() || kernel[0] != 's' || end == 1 || end == kernel.size() ||
      (kernel[end] != '_' && kernel[end] != 'h')) {
    return -1;
  }
  return std::stoi(kernel.substr(1, end - 1));
}

// The stress host's stream 0 is the null stream.
int HostStreamIndex(int stream) {
  return stream == 0 ? -1 : stream;
}

TEST(Stress, ManyThreadsKeepEveryTraceWithItsOwnLaunch) {
  const vorkel::test::RunDirs dirs;
  const fs::path& data = dirs.data();
  const fs::path& camodel = dirs.camodel();
  vorkel::test::ChildOptions options;
  options.argv = {VORKEL_TEST_STRESS_HOST,  "exact",
                  std::to_string(kStreams), std::to_string(kRegistrars),
                  std::to_string(kRounds),  vorkel::robust::StreamObjectDir()};
  options.env = dirs.Env("1", "sync");
  options.timeout_seconds = 600;

  const ChildResult r = vorkel::test::RunChild(options);

  ASSERT_FALSE(r.timed_out) << r.Describe().substr(0, 4000);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe().substr(0, 4000);
  EXPECT_EQ(vorkel::robust::SanitizerReports(r.err), std::vector<std::string>{});
  EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});

  // What the host launched, per stream in launch order, and its figures.
  std::map<int, std::vector<ExpectedLaunch>> expected;
  std::map<std::string, unsigned long> figures;
  size_t launches = 0;
  for (const std::string& line : vorkel::test::SplitLines(r.out)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "L") {
      int stream = 0;
      ExpectedLaunch launch;
      in >> stream >> launch.collector_name >> launch.standin_name >> launch.expect;
      expected[stream].push_back(launch);
      ++launches;
    } else if (kind == "F") {
      std::string item;
      while (in >> item) {
        const size_t equals = item.find('=');
        figures[item.substr(0, equals)] = std::stoul(item.substr(equals + 1));
      }
    }
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kStreams)) << r.out.substr(0, 2000);
  ASSERT_EQ(figures["launches"], launches);

  // Every launch number handed out exactly once, from 0 on.
  const auto directories = vorkel::robust::KernelDirectories(data);
  EXPECT_EQ(directories.size(), launches);
  std::vector<int> times_numbered(launches, 0);
  std::map<int, std::vector<const vorkel::robust::KernelDirectory*>> by_stream;
  for (const auto& [name, directory] : directories) {
    ASSERT_LT(directory.number, launches) << name;
    ++times_numbered[directory.number];
    const int stream = StreamOfKernel(directory.kernel);
    ASSERT_GE(stream, 0) << name;
    by_stream[stream].push_back(&directory);
  }
  for (size_t number = 0; number < launches; ++number) {
    ASSERT_EQ(times_numbered[number], 1) << "launch number " << number;
  }

  // Each stream's kernels in its launch order, each directory with its own launch's trace.
  size_t own_traces = 0;
  std::set<long long> sequences;
  for (auto& [stream, kernels] : by_stream) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    std::sort(kernels.begin(), kernels.end(),
              [](const auto* a, const auto* b) { return a->number < b->number; });
    const std::vector<ExpectedLaunch>& launched = expected[stream];
    ASSERT_EQ(kernels.size(), launched.size());
    long long previous_sequence = -1;
    for (size_t i = 0; i < kernels.size(); ++i) {
      const vorkel::robust::KernelDirectory& directory = *kernels[i];
      const ExpectedLaunch& launch = launched[i];
      SCOPED_TRACE(directory.path.filename().string());
      ASSERT_EQ(directory.kernel, launch.collector_name) << "launch " << i << " of the stream";
      // 'p': a launch the host never saw collected.
      ASSERT_EQ(launch.expect, 't') << "a launch whose own trace the host does not expect";
      const long long sequence = vorkel::robust::TraceSequence(
          ReadFile(directory.path / kCoreFiles[0]), launch.standin_name);
      ASSERT_GT(sequence, previous_sequence) << ReadFile(directory.path / kCoreFiles[0]);
      previous_sequence = sequence;
      ASSERT_TRUE(sequences.insert(sequence).second) << "trace " << sequence << " twice";
      for (const std::string& file : kCoreFiles) {
        ASSERT_EQ(ReadFile(directory.path / file),
                  vorkel::test::StandinTrace(launch.standin_name, static_cast<uint64_t>(sequence),
                                             HostStreamIndex(stream), file))
            << file;
      }
      ++own_traces;
    }
  }
  for (const std::string& file : kCoreFiles) {
    EXPECT_EQ(fs::file_size(camodel / file), 0u) << file << " was not emptied";
  }

  // Every registered binary dumped into a file of its own, byte for byte.
  std::set<std::string> objects;
  for (int s = 0; s < kStreams; ++s) {
    objects.insert(ReadFile(vorkel::robust::StreamObject(s)));
  }
  const auto dumps = vorkel::robust::DumpFiles(data);
  EXPECT_EQ(dumps.size(), figures["binaries"]);
  for (const fs::path& dump : dumps) {
    ASSERT_EQ(objects.count(ReadFile(dump)), 1u) << dump;
  }

  vorkel::robust::Figures(
      "stress: %d threads (%d launching on %d streams, %d registering), %zu launches (%lu by "
      "stub, %lu by handle and tiling key), %lu stream and %lu device synchronisations, %lu "
      "binaries dumped",
      kStreams + kRegistrars, kStreams, kStreams, kRegistrars, launches, figures["by_stub"],
      figures["by_handle"], figures["stream_syncs"], figures["device_syncs"], figures["binaries"]);
  vorkel::robust::Figures("stress: %zu kernel directories checked: %zu with their own trace",
                          directories.size(), own_traces);
}

}  // namespace
