// The trace-event file, read back as a trace viewer reads it: from the demo run through the
// launcher, checked against the manifest the collector kept, and from runs laid out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/support/synthetic_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;

// A trace-event file, checked against the format's rules as it is read: one object whose
// "traceEvents" is an array; every event with a phase, a time stamp, a process and a thread;
// every complete event ("X") with a duration of 0 or more; metadata ("M") naming the process
// and each thread.
struct Trace {
  std::string process_name;
  // Keyed by tid and so walked in rising tid order. The tests turn this map into a list of names
  // and compare it with the expected track order, so they check how tids are assigned as well as
  // the names.
  std::map<int64_t, std::string> threads;  // tid to name
  std::vector<Json> slices;                // "X", as they come
  std::vector<Json> instants;              // "i"
  // Gathered from all event kinds that get past the key check, metadata included. A set of size
  // one is the proof that the whole file belongs to one process.
  std::set<int64_t> pids;

  // The complete events on the thread of that name.
  std::vector<Json> On(const std::string& thread) const {
    std::vector<Json> found;
    for (const Json& e : slices) {
      // The name is looked up only once the whole file has been read, so a thread's metadata may
      // come after its slices. A slice whose tid was never named is left out here and shows up as
      // a wrong count in the tests.
      const auto it = threads.find(e.at("tid").get<int64_t>());
      if (it != threads.end() && it->second == thread) {
        found.push_back(e);
      }
    }
    return found;
  }
};

// Breaches are recorded as non-fatal failures, because GoogleTest's ASSERT macros cannot be used
// in a function that returns a value. The caller therefore gets whatever was read up to that
// point, possibly an empty trace, and its own checks still run.
Trace ReadTrace(const fs::path& file) {
  Trace trace;
  std::string error;
  const std::optional<Json> document = ParseJson(ReadFile(file), &error);
  if (!document) {
    ADD_FAILURE() << file << " does not parse: " << error;
    return trace;
  }
  // The order matters: the key may be looked up only in an object, and fetched only once it is
  // known to be there.
  if (!document->is_object() || !document->contains("traceEvents") ||
      !document->at("traceEvents").is_array()) {
    ADD_FAILURE() << file << " has no traceEvents array";
    return trace;
  }
  for (const Json& e : document->at("traceEvents")) {
    // Checked before anything is read from the event, since at() throws on an absent key. Metadata
    // events must carry a time stamp too, although nothing here uses its value.
    for (const char* key : {"ph", "ts", "pid", "tid", "name"}) {
      if (!e.contains(key)) {
        ADD_FAILURE() << "an event without \"" << key << "\": " << e.dump();
        return trace;
      }
    }
    EXPECT_TRUE(e.at("ts").is_number()) << e.dump();
    EXPECT_TRUE(e.at("pid").is_number_integer() && e.at("tid").is_number_integer()) << e.dump();
    trace.pids.insert(e.at("pid").get<int64_t>());
    const std::string phase = Text(e.at("ph"));
    if (phase == "X") {
      EXPECT_TRUE(e.contains("dur") && e.at("dur").is_number() && e.at("dur").get<double>() >= 0)
          << e.dump();
      EXPECT_GE(e.at("ts").get<double>(), 0) << e.dump();
      trace.slices.push_back(e);
    } else if (phase == "M") {
      const std::string name = Text(e.at("name"));
      if (name == "process_name") {
        trace.process_name = Text(e.at("args").at("name"));
      } else if (name == "thread_name") {
        const int64_t tid = e.at("tid").get<int64_t>();
        // A second name would overwrite the first in the map and hide a track from the
        // comparisons, so it is reported before the assignment.
        EXPECT_EQ(trace.threads.count(tid), 0u) << "thread " << tid << " named twice";
        trace.threads[tid] = Text(e.at("args").at("name"));
      } else {
        // A sort index is the one other kind of metadata accepted. Its value is not looked at.
        EXPECT_EQ(name, "thread_sort_index") << e.dump();
      }
    } else if (phase == "i") {
      trace.instants.push_back(e);
    } else {
      ADD_FAILURE() << "an event of phase " << phase << ": " << e.dump();
    }
  }
  // An empty event array fails here as well, with a size of 0, so even a run without slices needs
  // at least one event.
  EXPECT_EQ(trace.pids.size(), 1u) << "every event belongs to the run's process";
  return trace;
}

// Microseconds from the run's start, as the file counts them.
double Since(const Json& record, int64_t origin_ns) {
  // The subtraction is done in whole nanoseconds and only the difference becomes a double, which
  // keeps large clock values from losing their low digits. With an origin of 1000 and a start of
  // 3500 the result is 2.5.
  return static_cast<double>(record.at("start_ns").get<int64_t>() - origin_ns) / 1000.0;
}

// The tolerance is a thousandth of a microsecond, that is one nanosecond: rounding in the decimal
// text passes, a time that is 2 ns off does not.
void ExpectNear(const Json& value, double expected, const std::string& what) {
  EXPECT_LT(std::fabs(value.get<double>() - expected), 1e-3)
      << what << ": " << value.dump() << " against " << expected;
}

std::vector<std::string> Names(const std::vector<Json>& events) {
  std::vector<std::string> names;
  for (const Json& e : events) {
    names.push_back(Text(e.at("name")));
  }
  return names;
}

TEST(TraceEvents, TheDemoRunGivesASliceForEveryLaunchCallOnItsStreamsTrack) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(dir / "camodel");
  const fs::path trace_file = dir / "run.trace.json";
  const ChildResult r = RunLauncher(
      {"--data-path", data.string(), "--camodel-log", (dir / "camodel").string(), "--no-summary",
       "--trace-events", trace_file.string(), "--", VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS},
      kDemoEnvironment);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const Trace trace = ReadTrace(trace_file);

  std::string problems;
  const std::vector<Json> runs = ManifestRecords(data, "run", &problems);
  ASSERT_EQ(problems, "");
  ASSERT_EQ(runs.size(), 1u);
  const Json& run = runs[0];
  const int64_t origin = run.at("start_ns").get<int64_t>();
  EXPECT_EQ(*trace.pids.begin(), run.at("pid").get<int64_t>());
  // Only the part with the process id is fixed; the text around it is free to change.
  EXPECT_NE(trace.process_name.find("(pid " + std::to_string(run.at("pid").get<int64_t>()) + ")"),
            std::string::npos)
      << trace.process_name;
  // Tracks by stream handle, then the synchronisations and the collections.
  std::vector<std::string> threads;
  for (const auto& [tid, name] : trace.threads) {
    threads.push_back(name);
  }
  EXPECT_EQ(threads, (std::vector<std::string>{"stream 0x5000", "stream 0x5100", "synchronisations",
                                               "collections"}));

  // One slice per kernel the collector collected, named after it and timed as the manifest
  // timed its launch call, on its stream's track.
  const std::vector<Json> kernels = ManifestRecords(data, "kernel", &problems);
  ASSERT_EQ(kernels.size(), 6u);
  // Keyed by kernel directory, because several launches may share a kernel name. A failed emplace
  // means that two slices claim the same directory.
  std::map<std::string, Json> slices;
  for (const Json& e : trace.slices) {
    // The slice list also holds synchronisations and collections, so the category picks out the
    // launches.
    if (Text(e.at("cat")) == "launch") {
      EXPECT_TRUE(slices.emplace(Text(e.at("args").at("directory")), e).second) << e.dump();
    }
  }
  // Equal sizes here, together with the lookup of each manifest directory below, rule out a launch
  // slice that has no kernel record.
  ASSERT_EQ(slices.size(), kernels.size());
  for (const Json& k : kernels) {
    const std::string dir_name = Text(k.at("dir"));
    ASSERT_EQ(slices.count(dir_name), 1u) << dir_name;
    const Json& slice = slices.at(dir_name);
    EXPECT_EQ(slice.at("name"), k.at("kernel")) << dir_name;
    EXPECT_EQ(trace.threads.at(slice.at("tid").get<int64_t>()), "stream " + Text(k.at("stream")));
    ExpectNear(slice.at("ts"), Since(k, origin), dir_name + " ts");
    ExpectNear(slice.at("dur"), static_cast<double>(k.at("duration_ns").get<int64_t>()) / 1000.0,
               dir_name + " dur");
    const Json& args = slice.at("args");
    EXPECT_EQ(args.at("launch"), k.at("launch"));
    EXPECT_EQ(args.at("api"), k.at("api"));
    EXPECT_EQ(args.at("status"), manifest::Text(manifest::LaunchStatus::kCollected));
    uint64_t bytes = 0;
    for (const Json& f : k.at("files")) {
      bytes += Unsigned(f.at("bytes"));
    }
    // Without this, a sum of 0 on both sides would let the next comparison pass while proving
    // nothing.
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(Unsigned(args.at("trace_bytes")), bytes) << dir_name;
    EXPECT_TRUE(fs::is_directory(data / dir_name)) << dir_name;
  }

  // The synchronisation calls and the collections they made, each on its own track.
  const std::vector<Json> syncs = ManifestRecords(data, "sync", &problems);
  const std::vector<Json> sync_slices = trace.On("synchronisations");
  // Fatal on a mismatch, since the loop below pairs slices and records by position. That pairing
  // also requires the file to keep the manifest's order.
  ASSERT_EQ(sync_slices.size(), syncs.size());
  EXPECT_EQ(Names(sync_slices),
            (std::vector<std::string>{"rtStreamSynchronize", "rtStreamSynchronizeWithTimeout",
                                      "rtDeviceSynchronize"}));
  for (size_t i = 0; i < syncs.size(); ++i) {
    ExpectNear(sync_slices[i].at("ts"), Since(syncs[i], origin), "sync ts");
    EXPECT_EQ(sync_slices[i].at("args").at("stream"), syncs[i].at("stream"));
  }
  const std::vector<Json> collections = ManifestRecords(data, "collection", &problems);
  const std::vector<Json> collection_slices = trace.On("collections");
  ASSERT_EQ(collection_slices.size(), collections.size());
  // Adds up the kernels that each collection reports. The total must equal the number of kernel
  // records, so a kernel counted in two collections or in none shows up as a difference.
  uint64_t handed_over = 0;
  for (size_t i = 0; i < collections.size(); ++i) {
    EXPECT_EQ(collection_slices[i].at("name"), collections[i].at("trigger"));
    ExpectNear(collection_slices[i].at("ts"), Since(collections[i], origin), "collection ts");
    handed_over += Unsigned(collection_slices[i].at("args").at("kernels"));
  }
  EXPECT_EQ(handed_over, kernels.size());
  ASSERT_EQ(trace.instants.size(), 1u);
  EXPECT_EQ(trace.instants[0].at("name"), "end (unload)");
  EXPECT_EQ(problems, "");

  // A report on the data directory afterwards gives the same file.
  const fs::path again = dir / "report.trace.json";
  const ChildResult report =
      RunLauncher({"--report", data.string(), "--no-summary", "--trace-events", again.string()});
  ASSERT_EQ(report.exit_code, 0) << report.Describe();
  // Compared byte for byte, so the contents may depend only on what the data directory holds, not
  // on when or by which command the file was written.
  EXPECT_EQ(ReadFile(again), ReadFile(trace_file));
}

TEST(TraceEvents, NamesStayExactAndStreamsComeInHandleOrder) {
  TempDir dir;
  SyntheticRun run;
  // Stream 176 is 0x10000: after 0x5100 by handle, before it as text.
  const std::vector<std::pair<std::string, int>> launches = {
      {"quote\"<b>&", 176}, {"", 0}, {"tab\there", 1}, {"caf\xc3\xa9", 0}};
  // Starts are 5000 ns apart and launches last 2500 ns or less, so none overlap: 100, 5100, 10100,
  // 15100, and 20100 for the launch without a name.
  int64_t start = 100;
  for (const auto& [kernel, stream] : launches) {
    run.launches.push_back({kernel, false, stream, {{"core0_instr_log.dump", 40}}, start, 2500});
    start += 5000;
  }
  // The flag, not the empty string, makes this a launch without a name; the second launch above
  // has an empty name and the flag unset.
  run.launches.push_back({"", true, 1, {{"core0_instr_log.dump", 7}}, start, 1000});
  run.Write(dir / "data");
  const fs::path trace_file = dir / "trace.json";
  const ChildResult r = RunLauncher(
      {"--report", (dir / "data").string(), "--no-summary", "--trace-events", trace_file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const Trace trace = ReadTrace(trace_file);
  std::vector<std::string> threads;
  for (const auto& [tid, name] : trace.threads) {
    threads.push_back(name);
  }
  // Stream n has the handle 0x5000 + n * 0x100, so 0 gives 0x5000, 1 gives 0x5100 and 176 (0xb0)
  // gives 0x5000 + 0xb000 = 0x10000.
  EXPECT_EQ(threads, (std::vector<std::string>{"stream 0x5000", "stream 0x5100", "stream 0x10000",
                                               "synchronisations", "collections"}));
  EXPECT_EQ(Names(trace.On("stream 0x5000")), (std::vector<std::string>{"", "caf\xc3\xa9"}));
  // The placeholder stands only for a launch without a name; the empty kernel name on the other
  // stream stays empty.
  EXPECT_EQ(Names(trace.On("stream 0x5100")), (std::vector<std::string>{"tab\there", "(unnamed)"}));
  const std::vector<Json> odd = trace.On("stream 0x10000");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].at("name"), "quote\"<b>&");
  // The first launch starts at 100 ns and lasts 2500 ns, which is 0.1 and 2.5 in the file's
  // microseconds.
  ExpectNear(odd[0].at("ts"), 0.1, "ts");
  ExpectNear(odd[0].at("dur"), 2.5, "dur");
  EXPECT_EQ(odd[0].at("args").at("launch"), 0);
  EXPECT_EQ(odd[0].at("args").at("directory"), "quote\"<b>&_0");
  // A kernel called "" has a name and a launch number; a launch without a name has neither.
  const Json named_empty = trace.On("stream 0x5000").at(0).at("args");
  EXPECT_EQ(named_empty.at("kernel"), "");
  EXPECT_EQ(named_empty.at("launch"), 1);
  // The directory is the kernel name, an underscore and the launch number, so an empty name leaves
  // just "_1".
  EXPECT_EQ(named_empty.at("directory"), "_1");
  const Json unnamed = trace.On("stream 0x5100").at(1).at("args");
  EXPECT_TRUE(unnamed.at("kernel").is_null() && unnamed.at("launch").is_null());
  // Launches without a name have a count of their own: this one is number 0 although four named
  // launches come before it.
  EXPECT_EQ(unnamed.at("directory"), "unnamed-launch-0");
  EXPECT_EQ(unnamed.at("status"), manifest::Text(manifest::LaunchStatus::kUnnamed));
}

TEST(TraceEvents, WithoutAManifestTheFileNamesTheProcessAlone) {
  TempDir dir;
  SyntheticRun run;
  // Leaves the kernel's trace files in place but no record of when anything ran, so there is
  // nothing to draw a slice from.
  run.manifest = false;
  run.launches.push_back({"alpha", false, 0, {{"core0_instr_log.dump", 30}}});
  run.Write(dir / "data");
  const fs::path trace_file = dir / "trace.json";
  const ChildResult r = RunLauncher(
      {"--report", (dir / "data").string(), "--no-summary", "--trace-events", trace_file.string()});
  // The lack of a manifest is reported on standard error and does not make the report fail.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.err.find("the trace-event file holds no events"), std::string::npos) << r.err;
  const Trace trace = ReadTrace(trace_file);
  // ReadTrace has already required one process id, so the file is still well formed and carries
  // its process metadata.
  EXPECT_NE(trace.process_name, "");
  EXPECT_TRUE(trace.slices.empty() && trace.threads.empty() && trace.instants.empty());

  // A run that keeps no manifest cannot have one: refused before the program starts.
  const ChildResult refused = RunLauncher({"--no-manifest", "--trace-events", trace_file.string(),
                                           "--", VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS});
  EXPECT_EQ(refused.exit_code, 125) << refused.Describe();
  EXPECT_EQ(refused.out, "");  // the program never ran
}

}  // namespace
}  // namespace vorkel::test
