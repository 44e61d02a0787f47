// Every trace in its own kernel's directory under load: many threads launching and
// synchronising at once, in launch order with a simulator that writes at launch, and one thread
// launching while another synchronises, in stream order with a simulator that writes at
// synchronisation. Real processes with the collector preloaded, checked as the rows of
// attribution_test.cpp are: nothing lost, nothing doubled, nothing in another launch's file,
// and a manifest that says what the data directory holds.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/system/attribution/attribution_support.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::robust::Figures;
using vorkel::test::ChildResult;
using vorkel::test::RunDirs;

namespace vorkel::attribution {
namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();

// The launches of a load run as its kernel directories tell them: for each directory, the
// launch whose trace its first log file holds, which must be a launch of the directory's own
// kernel. CheckPlacement then holds every other file and log to it.
std::vector<ExpectedLaunch> LaunchesFromDirectories(const RunDirs& dirs,
                                                    std::vector<std::string>* problems) {
  std::vector<ExpectedLaunch> launches;
  for (const auto& [name, directory] : vorkel::robust::KernelDirectories(dirs.data())) {
    const std::string content = vorkel::test::ReadFile(directory.path / kCoreFiles[0]);
    ExpectedLaunch launch;
    launch.dir = name;
    std::string stream;
    if (!ParseTraceLine(content.substr(0, content.find('\n')), &launch.kernel, &launch.sequence,
                        &stream) ||
        launch.kernel != directory.kernel) {
      problems->push_back(name + "/" + kCoreFiles[0] + " holds no trace of its kernel: " +
                          content.substr(0, content.find('\n')));
      continue;
    }
    launch.stream = -1;
    for (int index = 0; index < 16; ++index) {
      if (vorkel::test::StreamText(index) == stream) {
        launch.stream = index;
      }
    }
    launches.push_back(std::move(launch));
  }
  return launches;
}

// The kernel directories the manifest marks unsure, and how many kernels the collector's
// WARNING lines say they name.
struct Unsure {
  std::set<std::string> dirs;
  size_t warned = 0;
};

Unsure UnsureKernels(const RunDirs& dirs, const ChildResult& r) {
  Unsure unsure;
  std::istringstream manifest(vorkel::test::ReadFile(dirs.data() / layout::kManifestFileName));
  for (std::string line; std::getline(manifest, line);) {
    const Json object = Json::parse(line, nullptr, false);
    if (object.is_object() && manifest::TypeOf(object) == manifest::RecordType::kKernel &&
        object.contains(manifest::key::kUnsure)) {
      unsure.dirs.insert(object.value(manifest::key::kDir, ""));
    }
  }
  for (const std::string& warning : r.Messages("WARNING")) {
    // "<N> kernels were launched while …", "<N> kernels (…) were launched on one stream …",
    // "<N> kernels (…) are handed out after …", "… not known: <N> kernels (…)" and "… never
    // found from the logs; <N> kernels …".
    const size_t known = warning.find("not known: ");
    const size_t never = warning.find("never found from the logs; ");
    const size_t at = known != std::string::npos   ? known + 11
                      : never != std::string::npos ? never + 27
                                                   : 0;
    if (warning.find(" kernels", at) != std::string::npos && std::isdigit(warning[at])) {
      unsure.warned += std::stoul(warning.substr(at));
    }
  }
  return unsure;
}

// 8 threads launching 60 times each and synchronising their stream every 5 launches, then a
// device synchronisation, on 2 shared streams and on 8 streams of their own. In launch order,
// with a simulator that writes at launch, launches are serialised, so the collector's launch
// counter is the stand-in's sequence number: directory "t<T>_<N>" must hold the trace of launch
// N, made by thread T. In stream order, with a simulator that writes at synchronisation, only
// the launches of one stream are serialised: a directory holds a launch of its own kernel, and
// each stream's directories follow the order of its launches.
//
// The launcher's default, section order "auto", must do as well on either simulator, with one
// thread and with eight: the collector finds the simulator's order at the first
// synchronisation of launches.
TEST(LoadOfManyThreads, EveryTraceInItsOwnDirectoryNoneLost) {
  constexpr int kLaunches = 60;
  constexpr int kEvery = 5;
  const struct {
    const char* name;
    bool launch_order;  // the simulator writes at launch (and the order found is "launch")
    const char* order;  // VORKEL_SECTION_ORDER
    int threads;
    int streams;
  } cases[] = {
      {"launch order, 2 shared streams", true, "launch", 8, 2},
      {"launch order, 8 streams of their own", true, "launch", 8, 8},
      {"stream order, 2 shared streams", false, "stream", 8, 2},
      {"stream order, 8 streams of their own", false, "stream", 8, 8},
      {"auto, simulator writing at launch, 1 thread", true, "auto", 1, 1},
      {"auto, simulator writing at launch, 2 shared streams", true, "auto", 8, 2},
      {"auto, simulator writing at launch, 8 streams of their own", true, "auto", 8, 8},
      {"auto, simulator writing at synchronisation, 1 thread", false, "auto", 1, 1},
      {"auto, simulator writing at synchronisation, 2 shared streams", false, "auto", 8, 2},
      {"auto, simulator writing at synchronisation, 8 streams of their own", false, "auto", 8, 8}};
  size_t traces = 0;
  size_t collections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunDirs dirs;
    const int threads = c.threads;
    auto env = dirs.Env("1", c.launch_order ? "launch" : "sync");
    env["VORKEL_SECTION_ORDER"] = c.order;
    env["VORKEL_MANIFEST"] = "1";
    std::vector<std::string> steps;
    for (int t = 0; t < threads; ++t) {
      steps.insert(steps.end(), {"func", std::to_string(t), "t" + std::to_string(t)});
    }
    steps.insert(steps.end(), {"load", std::to_string(threads), std::to_string(kLaunches),
                               std::to_string(c.streams), std::to_string(kEvery)});

    const ChildResult r = RunHost(steps, env, dirs.root().str());

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    if (!c.launch_order) {
      // Threads launching on a stream while others synchronise it, and synchronisations
      // overlapping each other: without making any of them wait, which launches a
      // synchronisation covered and in what order the simulator wrote cannot always be
      // known (the logs' sizes around each call tell it most of the time on streams of
      // their own). Those kernels are marked and named; every other one holds its own trace,
      // and every launch has its directory.
      const Unsure unsure = UnsureKernels(dirs, r);
      EXPECT_EQ(unsure.warned, unsure.dirs.size()) << r.Describe();
      if (threads == 1) {
        EXPECT_TRUE(unsure.dirs.empty()) << r.Describe();
      }
      size_t directories = 0;
      for (const auto& [name, directory] : vorkel::robust::KernelDirectories(dirs.data())) {
        ++directories;
        if (unsure.dirs.count(name) != 0) {
          continue;
        }
        const std::string content = vorkel::test::ReadFile(directory.path / kCoreFiles[0]);
        std::string kernel;
        std::string stream;
        uint64_t sequence = 0;
        EXPECT_TRUE(
            ParseTraceLine(content.substr(0, content.find('\n')), &kernel, &sequence, &stream) &&
            kernel == directory.kernel)
            << name << " is not marked unsure but holds " << content.substr(0, content.find('\n'));
      }
      EXPECT_EQ(directories, static_cast<size_t>(threads * kLaunches));
      vorkel::robust::Figures("%s: %zu of %zu kernels unsure", c.name, unsure.dirs.size(),
                              directories);
      continue;
    }
    EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
    std::vector<std::string> problems;
    std::vector<ExpectedLaunch> launches = LaunchesFromDirectories(dirs, &problems);
    EXPECT_TRUE(problems.empty()) << Describe(problems);
    // The directories tell of exactly the launches made: sequence numbers 0..479, 60 of each
    // thread, each on its thread's stream.
    std::set<uint64_t> sequences;
    std::map<std::string, int> per_thread;
    std::map<int, std::map<uint32_t, uint64_t>> by_stream;  // launch number -> sequence
    for (ExpectedLaunch& launch : launches) {
      sequences.insert(launch.sequence);
      ++per_thread[launch.kernel];
      const int thread = std::stoi(launch.kernel.substr(1));
      EXPECT_EQ(launch.stream, thread % c.streams) << launch.dir;
      std::string kernel;
      uint64_t number = 0;
      ASSERT_TRUE(vorkel::layout::ParseUniqueName(launch.dir, &kernel, &number)) << launch.dir;
      if (c.launch_order) {
        EXPECT_EQ(number, launch.sequence) << launch.dir;
      }
      by_stream[launch.stream][static_cast<uint32_t>(number)] = launch.sequence;
      // Every launch is named, so the collector's record order is its launch number.
      launch.recorded = number;
    }
    EXPECT_EQ(launches.size(), static_cast<size_t>(threads * kLaunches));
    EXPECT_EQ(sequences.size(), static_cast<size_t>(threads * kLaunches));
    EXPECT_EQ(*sequences.rbegin(), static_cast<uint64_t>(threads * kLaunches - 1));
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(per_thread["t" + std::to_string(t)], kLaunches) << "thread " << t;
    }
    for (const auto& [stream, numbers] : by_stream) {
      uint64_t previous = 0;
      bool first = true;
      for (const auto& [number, sequence] : numbers) {
        EXPECT_TRUE(first || sequence > previous)
            << "stream " << stream << ": launch " << number << " holds launch " << sequence
            << "'s trace, after launch " << previous << "'s";
        previous = sequence;
        first = false;
      }
    }

    const Placement placement = CheckPlacement(dirs.data(), dirs.camodel(), launches);
    EXPECT_TRUE(placement.problems.empty()) << Describe(placement.problems);
    EXPECT_EQ(placement.written, launches.size() * kCoreFiles.size());
    EXPECT_EQ(placement.in_logs, 0u);
    EXPECT_EQ(placement.empty, 0u);
    const ManifestFacts manifest = CheckManifest(dirs.data(), launches, {});
    EXPECT_TRUE(manifest.problems.empty()) << Describe(manifest.problems);
    EXPECT_EQ(manifest.kernels, launches.size());
    traces += placement.written;
    collections += manifest.collections;
  }
  Figures(
      "load of many threads: %zu runs of up to %d threads x %d launches, %zu traces checked, "
      "%zu collections",
      std::size(cases), 8, kLaunches, traces, collections);
}

// One thread launching 400 times on a stream while another synchronises that stream over and
// over, stream order, with a simulator that writes at synchronisation; five runs.
TEST(StreamOrderUnderLoad, LaunchesDuringCollectionsLoseNothing) {
  constexpr int kRuns = 5;
  constexpr size_t kLaunches = 400;
  size_t traces = 0;
  size_t collections = 0;
  size_t syncs = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunDirs dirs;
    auto env = dirs.Env("1", "sync");
    env["VORKEL_MANIFEST"] = "1";
    Script script(Simulator::kSync);
    script.Func(0, "k").Race(kLaunches, 0, 1);

    const ChildResult r = RunHost(script.steps(), env, dirs.root().str());

    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
    std::string problem;
    const std::vector<ExpectedLaunch> launches = script.Expected(r, &problem);
    ASSERT_EQ(launches.size(), kLaunches) << problem;
    const Placement placement = CheckPlacement(dirs.data(), dirs.camodel(), launches);
    EXPECT_TRUE(placement.problems.empty()) << Describe(placement.problems);
    EXPECT_EQ(placement.written, kLaunches * kCoreFiles.size());
    EXPECT_EQ(placement.in_logs, 0u);
    const ManifestFacts manifest = CheckManifest(dirs.data(), launches, {});
    EXPECT_TRUE(manifest.problems.empty()) << Describe(manifest.problems);
    EXPECT_EQ(manifest.kernels, kLaunches);
    traces += placement.written;
    collections += manifest.collections;
    const size_t at = r.out.find(" syncs ");
    if (at != std::string::npos) {
      syncs += std::stoul(r.out.substr(at + 7));
    }
  }
  Figures(
      "stream order under load: %d runs x %zu launches, %zu synchronisations, %zu traces "
      "checked, %zu collections",
      kRuns, kLaunches, syncs, traces, collections);
}

}  // namespace
}  // namespace vorkel::attribution
