// Hardening: the program's own life and its surroundings, each met by real processes with the
// collector preloaded in front of the stand-in runtime and simulator. A pipe under a log file's
// name held open by a writer, a program that ends while a thread still launches, fork() while
// a collection runs and a forked child's end, links planted in the data directory, relative
// paths and a program that changes its directory, the shared default data directory, and a
// runtime that calls another interposed function from inside one.
//
// One row per case. Every row checks the program's exit status, that the runtime results it
// printed are the ones the stand-in returned (its call log), and, where a collection ran, the
// collection's promise: every kernel log file holds its own launch's section or nothing. Each
// row says in one line what the collector did before it was hardened against the case.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "collector/descendants.h"
#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
namespace layout = vorkel::layout;
namespace manifest = vorkel::manifest;
namespace robust = vorkel::robust;
using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::SplitLines;
using vorkel::test::WriteFile;

namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();
constexpr unsigned kTraceLines = 3;  // the stand-in's default
constexpr unsigned kOtherUid = 65534;

// ---- What every row checks.

// The stream each kernel of a row is launched on: every row launches a kernel name on one
// stream only, so a kernel directory's name tells which trace belongs in it. The launch number
// in that name is the stand-in's sequence number of the launch too, since every launch of
// these hosts is named.
using KernelStreams = std::map<std::string, int>;

struct Sections {
  std::set<std::string> kernels;  // the kernel directories' names
  size_t own = 0;                 // kernel log files holding their own launch's section
  size_t empty = 0;               // kernel log files holding nothing
  // The log name and the section that belongs in each kernel log file holding nothing.
  std::vector<std::pair<std::string, std::string>> missing;
};

// The collection's promise in `data`: every kernel log file of every kernel directory holds its
// own launch's section or nothing. Links that a row planted there are not the collector's and
// are passed by (the rows check them themselves).
// The kernels in `unsure` (their attribution marked unsure) are counted but their content is
// the row's to check.
Sections ExpectOwnSectionsOrNothing(const fs::path& data, const KernelStreams& streams,
                                    unsigned lines = kTraceLines,
                                    const std::set<std::string>& unsure = {}) {
  Sections found;
  std::error_code ec;
  for (const fs::directory_entry& dir : fs::directory_iterator(data, ec)) {
    std::string kernel;
    uint64_t number = 0;
    const std::string name = dir.path().filename().string();
    // A displaced directory holds the sections of the launch whose directory it stands for.
    std::string base = name;
    uint64_t pid = 0;
    layout::ParseDisplacedDirectoryName(name, &base, &pid);
    if (dir.is_symlink() || !dir.is_directory() ||
        !layout::ParseUniqueName(base, &kernel, &number)) {
      continue;
    }
    found.kernels.insert(name);
    if (unsure.count(name) != 0) {
      continue;
    }
    const auto stream = streams.find(kernel);
    if (stream == streams.end()) {
      ADD_FAILURE() << "a kernel directory of a kernel the host never launched: " << dir.path();
      continue;
    }
    for (const fs::directory_entry& file : fs::directory_iterator(dir.path())) {
      if (file.is_symlink()) {
        continue;
      }
      const std::string log = file.path().filename().string();
      const std::string content = ReadFile(file.path());
      const std::string own =
          vorkel::test::StandinTrace(kernel, number, stream->second, log, lines);
      if (content.empty()) {
        ++found.empty;
        found.missing.emplace_back(log, own);
      } else if (content == own) {
        ++found.own;
      } else {
        ADD_FAILURE() << file.path() << " holds something else than its own launch's section:\n"
                      << content.substr(0, 600);
      }
    }
  }
  return found;
}

// Each of `kernels` (directory names) is there and each of its `logs` holds its own section.
void ExpectCollected(const fs::path& data, const std::vector<std::string>& kernels,
                     const KernelStreams& streams, const std::vector<std::string>& logs,
                     unsigned lines = kTraceLines) {
  for (const std::string& name : kernels) {
    std::string kernel;
    uint64_t number = 0;
    std::string base = name;
    uint64_t pid = 0;
    layout::ParseDisplacedDirectoryName(name, &base, &pid);
    ASSERT_TRUE(layout::ParseUniqueName(base, &kernel, &number)) << name;
    for (const std::string& log : logs) {
      const fs::path file = data / name / log;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file << " was not collected";
      EXPECT_EQ(ReadFile(file),
                vorkel::test::StandinTrace(kernel, number, streams.at(kernel), log, lines))
          << file;
    }
  }
}

// The runtime results the program printed are the ones the runtime returned: its call lines
// are the stand-in's call log. A program that ends while a thread is inside a call may leave
// that one call unprinted.
void ExpectResultsUnchanged(const std::vector<std::string>& printed, const fs::path& call_log,
                            bool may_end_inside_a_call = false) {
  const std::vector<std::string> returned = robust::CallLines(ReadFile(call_log));
  if (!may_end_inside_a_call) {
    EXPECT_EQ(printed, returned) << call_log;
    return;
  }
  ASSERT_LE(printed.size(), returned.size()) << call_log;
  EXPECT_LE(returned.size() - printed.size(), 1u) << call_log;
  EXPECT_TRUE(std::equal(printed.begin(), printed.end(), returned.begin())) << call_log;
}

void ExpectResultsUnchanged(const ChildResult& r, const fs::path& call_log,
                            bool may_end_inside_a_call = false) {
  ExpectResultsUnchanged(robust::CallLines(r.out), call_log, may_end_inside_a_call);
}

// The call lines a forked child of the hardening host printed ("child " before each).
std::vector<std::string> ChildCallLines(const std::string& out) {
  const std::string prefix = "child ";
  std::string text;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind(prefix, 0) == 0) {
      text += line.substr(prefix.size()) + "\n";
    }
  }
  return robust::CallLines(text);
}

// Every one of `logs` in `dir` was emptied: all of it was handed out.
void ExpectEmptied(const fs::path& dir, const std::vector<std::string>& logs) {
  for (const std::string& log : logs) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dir / log, ec), 0u) << dir / log << " " << ec.message();
    EXPECT_FALSE(ec) << dir / log;
  }
}

// Ended by exit() with status 0, on its own or through SIGUSR1, without a sanitizer's report.
void ExpectCleanEnd(const ChildResult& r) {
  EXPECT_FALSE(r.timed_out) << r.Describe().substr(0, 6000);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe().substr(0, 6000);
  EXPECT_EQ(robust::SanitizerReports(r.err), std::vector<std::string>{});
}

size_t Count(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = SplitLines(text);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : separator) + item;
  }
  return text;
}

// Everything under `root`, not following links: each entry's type, permissions and content
// (a file's bytes, a link's target), to tell that nothing there changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      what += ReadFile(entry.path());
    }
    tree[entry.path().lexically_relative(root).string()] = what;
  }
  return tree;
}

// ---- Running the hosts.

std::string HardeningHost() {
  return VORKEL_TEST_HARDENING_HOST;
}

// A run of one of the hosts on fresh directories, the stand-in's call log among them.
struct Run {
  vorkel::test::RunDirs dirs;
  fs::path call_log = dirs.root() / "calls.log";
  ChildOptions options;

  // `order` is the collector's section order, `simulator` the stand-in's matching mode.
  Run(const std::string& host, const std::vector<std::string>& commands, const char* order,
      const char* simulator) {
    options.argv.push_back(host);
    options.argv.insert(options.argv.end(), commands.begin(), commands.end());
    options.env = dirs.Env("1", simulator);
    options.env[layout::kSectionOrderVariable] = order;
    options.env["STANDIN_CALL_LOG"] = call_log.string();
  }
  // Sends SIGUSR1 once the host has printed `text`.
  void SignalAfter(const std::string& text) {
    options.usr1_after_output = text;
    options.usr1_after_ms = 50;
  }
  ChildResult Play() const { return vorkel::test::RunChild(options); }
};

// The words of `text`, split at spaces: host commands without paths in them.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) {
      words.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return words;
}

// The host commands of a row: the stress host's device binary of stream 0 registered, stubs 0,
// 1, 2 named "add", "mul", "child", then `parts` in order.
template <typename... Parts>
std::vector<std::string> Registered(const Parts&... parts) {
  std::vector<std::string> commands = {"bin", "0", robust::StreamObject(0)};
  for (const std::string& word : Words("func 0 add func 1 mul func 2 child")) {
    commands.push_back(word);
  }
  (commands.insert(commands.end(), parts.begin(), parts.end()), ...);
  return commands;
}

const KernelStreams kAddOn1MulOn2 = {{"add", 1}, {"mul", 2}};

// A host that sleeps this long waits for the test's SIGUSR1: far longer than the run's time-out,
// so that a signal that is not served ends the run as timed out.
const std::string kWaitForSignalMs = "600000";

// What repeated runs of a row came to: their exit statuses and the longest of them.
class RunFigures {
 public:
  // Plays `run` and counts how it ended.
  ChildResult Play(const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    ChildResult r = run.Play();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    longest_ms_ = std::max<long long>(longest_ms_, ms);
    ++runs_;
    ++statuses_[r.timed_out ? "timed out"
                : r.exited  ? "exit " + std::to_string(r.exit_code)
                            : "signal " + std::to_string(r.term_signal)];
    return r;
  }
  // "<runs> runs, exit 0: <n>, ..., longest run <ms> ms"
  std::string Text() const {
    std::string text = std::to_string(runs_) + " runs";
    for (const auto& [status, count] : statuses_) {
      text += ", " + status + ": " + std::to_string(count);
    }
    return text + ", longest run " + std::to_string(longest_ms_) + " ms";
  }

 private:
  int runs_ = 0;
  std::map<std::string, int> statuses_;
  long long longest_ms_ = 0;
};

// ---- The rows.

// A named pipe under a log file's name, which the test holds open for writing without ever
// writing: a read from it would wait for ever.
void NamedPipeHeldOpenByAWriter() {
  std::vector<std::string> commands = Registered(
      Words("launch 0 1 sync 1 print after-sync launch 1 2 launch 0 1 print waiting sleep " +
            kWaitForSignalMs));
  Run run(vorkel::test::ScenarioHost(), commands, "launch", "launch");
  const fs::path fifo = run.dirs.camodel() / kCoreFiles[3];
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // A writer can open only while a reader has the pipe open; the reader goes again at once,
  // and the writer stays open until the program has ended.
  vorkel::detail::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader) << std::strerror(errno);
  const vorkel::detail::UniqueFd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer) << std::strerror(errno);
  reader.Reset();
  const std::vector<std::string> logs(kCoreFiles.begin(), kCoreFiles.begin() + 3);
  run.options.env["STANDIN_CORE_FILES"] = Join(logs, ",");
  run.SignalAfter("waiting");

  const ChildResult r = run.Play();

  ExpectCleanEnd(r);
  // The synchronisation returned on its own, before the signal.
  ASSERT_NE(r.out_before_usr1, std::string::npos) << r.Describe();
  EXPECT_NE(r.out.substr(0, r.out_before_usr1).find("after-sync\n"), std::string::npos)
      << r.Describe();
  EXPECT_TRUE(r.HasContaining("WARNING", fifo.string() + " is not a regular file")) << r.Describe();
  ExpectResultsUnchanged(r, run.call_log);
  // The synchronisation collected the first kernel, SIGUSR1 the other two, each from the
  // three regular logs; nothing was taken from the pipe or written for it.
  ExpectCollected(run.dirs.data(), {"add_0", "mul_1", "add_2"}, kAddOn1MulOn2, logs);
  EXPECT_EQ(ExpectOwnSectionsOrNothing(run.dirs.data(), kAddOn1MulOn2).kernels.size(), 3u);
  for (const char* kernel : {"add_0", "mul_1", "add_2"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.dirs.data() / kernel / kCoreFiles[3])));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  ExpectEmptied(run.dirs.camodel(), logs);
}

// The main thread returns (and the library's unload runs) while another thread still launches
// and synchronises, over and over.
void MainReturnsWhileAThreadLaunches() {
  const int runs = robust::kSanitized ? 30 : 100;
  RunFigures figures;
  size_t kernels = 0;
  size_t own = 0;
  size_t empty = 0;
  for (int i = 0; i < runs && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Run run(HardeningHost(), Registered(Words("loop 0 1 sleep 5")), "stream", "sync");
    const ChildResult r = figures.Play(run);
    ExpectCleanEnd(r);
    ExpectResultsUnchanged(r, run.call_log, true);
    const Sections sections = ExpectOwnSectionsOrNothing(run.dirs.data(), {{"add", 1}});
    // A kernel log file left empty (the process ended while it was being written) lost nothing:
    // its section is still in the log.
    for (const auto& [log, section] : sections.missing) {
      EXPECT_NE(ReadFile(run.dirs.camodel() / log).find(section), std::string::npos)
          << "a section is neither in its kernel's file nor in its log:\n"
          << section;
    }
    kernels += sections.kernels.size();
    own += sections.own;
    empty += sections.empty;
  }
  // The runs collected something, some of it whole: a collector that gave up on every launch
  // would leave nothing to check above.
  EXPECT_GT(kernels, 0u);
  EXPECT_GT(own, 0u);
  robust::Figures(
      "main returns while a thread launches: %s; %zu kernels collected, %zu kernel log files "
      "with their own section, %zu empty (their sections still in the logs)",
      figures.Text().c_str(), kernels, own, empty);
}

// ---- Forked descendants that launch.

// The process ids that the hardening host printed as "forked <which> PID", in order.
std::vector<std::string> ForkedPids(const std::string& out, const std::string& which = "child") {
  const std::string prefix = "forked " + which + " ";
  std::vector<std::string> pids;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind(prefix, 0) == 0) {
      pids.push_back(line.substr(prefix.size()));
    }
  }
  return pids;
}

// The collector's WARNINGs about forked descendants' launches, in order.
std::vector<std::string> DescendantWarnings(const ChildResult& r) {
  std::vector<std::string> warnings;
  for (const std::string& message : r.Messages("WARNING")) {
    if (message.rfind("Forked process", 0) == 0) {
      warnings.push_back(message);
    }
  }
  return warnings;
}

// The process ids a WARNING about descendants names, in its order.
std::vector<std::string> NamedPids(const std::string& warning) {
  static const std::regex kDescendant(R"((\d+) \(\d+ launch calls?, (ended|running)\))");
  const std::string head = warning.substr(0, warning.find(" of this program"));
  std::vector<std::string> pids;
  for (std::sregex_iterator it(head.begin(), head.end(), kDescendant), end; it != end; ++it) {
    pids.push_back((*it)[1]);
  }
  return pids;
}

// Every WARNING is one about forked descendants that names only `pids`, and each of `pids` is
// named by one at least: wherever their simulators wrote, the collector cannot know it was
// not into its logs.
void ExpectOnlyDescendantWarnings(const ChildResult& r, const std::vector<std::string>& pids) {
  const std::vector<std::string> warnings = r.Messages("WARNING");
  EXPECT_EQ(DescendantWarnings(r), warnings);
  std::set<std::string> named;
  for (const std::string& warning : warnings) {
    for (const std::string& pid : NamedPids(warning)) {
      EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << warning;
      named.insert(pid);
    }
  }
  EXPECT_EQ(named, std::set<std::string>(pids.begin(), pids.end())) << r.Describe().substr(0, 6000);
}

// Sets up a run of the hardening host whose forked children work in a directory of their own:
// the stand-in writes its logs and its call log relative to the working directory (both
// settings are relative here), and a child changes to `child` first, so that every trace in
// the parent's logs is the parent's. The collector resolved its paths when it started: a child
// that collected would take its sections from the parent's log directory.
fs::path ChildrenApart(Run& run) {
  const fs::path child = run.dirs.root() / "child";
  fs::create_directories(child / "camodel");
  run.options.cwd = run.dirs.root().str();
  run.options.env[layout::kCamodelLogVariable] = "camodel";
  run.options.env["STANDIN_CALL_LOG"] = "calls.log";
  return child;
}

// What a forked child of the hardening host did: it launched "child" on stream 3 and
// synchronised it, `times` times, and its simulator wrote each trace into the child's own logs.
void ExpectChildrenRan(const ChildResult& r, const fs::path& child, size_t times, unsigned lines) {
  EXPECT_EQ(Count(r.out, "child exited with status 0"), times) << r.Describe().substr(0, 6000);
  ExpectResultsUnchanged(ChildCallLines(r.out), child / "calls.log");
  for (const std::string& log : kCoreFiles) {
    const std::vector<std::string> sections =
        robust::SplitSections(ReadFile(child / "camodel" / log));
    EXPECT_EQ(sections.size(), times) << log;
    for (const std::string& section : sections) {
      const long long sequence = robust::TraceSequence(section, "child");
      EXPECT_GE(sequence, 0) << section.substr(0, 200);
      EXPECT_EQ(section, vorkel::test::StandinTrace("child", static_cast<uint64_t>(sequence), 3,
                                                    log, lines));
    }
  }
}

// fork() from the main thread while another thread is inside a synchronisation: held inside
// the runtime call by the holding layer, with the locks the collector holds across that call
// in the default section order, and inside the collection of long traces, at whatever point
// the collection has reached.
void ForkWhileCollecting() {
  constexpr int kRuns = 20;
  constexpr unsigned kLines = robust::kSanitized ? 500 : 2000;
  // AddressSanitizer's allocator (this compiler's) is not locked around fork(): a child made
  // while the collecting thread allocates can wait for ever on the allocator's lock, before the
  // collector or the stand-in has anything to do with it. Under it the forks are made in held
  // synchronisations only, where that thread holds no lock of the allocator.
  const bool fork_in_collections =
      std::string(VORKEL_TEST_SANITIZE).find("address") == std::string::npos;
  const std::vector<std::string> held = Words("fork-in-held-sync child 2 3");
  const std::vector<std::string> in_collection = Words("fork-in-sync child 2 3");
  std::vector<std::string> commands = Words("loop 0 1");
  commands.insert(commands.end(), held.begin(), held.end());
  size_t forks_in_collections = 0;
  for (int f = 0; f < 3 && fork_in_collections; ++f) {
    commands.insert(commands.end(), in_collection.begin(), in_collection.end());
    ++forks_in_collections;
  }
  commands.insert(commands.end(), held.begin(), held.end());
  for (const std::string& word : Words("stop launch 0 1 sync 1")) {
    commands.push_back(word);
  }
  const size_t forks = forks_in_collections + 2;

  RunFigures figures;
  size_t inside = 0;
  size_t kernels = 0;
  const KernelStreams streams = {{"add", 1}};
  for (int i = 0; i < kRuns && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Run run(HardeningHost(), Registered(commands), "stream", "sync");
    const fs::path child = ChildrenApart(run);
    run.options.env["STANDIN_TRACE_LINES"] = std::to_string(kLines);
    run.options.env["LD_PRELOAD"] =
        std::string(VORKEL_TEST_HOLDING_RUNTIME) + ":" + vorkel::test::StandinLibrary();
    run.options.timeout_seconds = 120;

    const ChildResult r = figures.Play(run);

    ExpectCleanEnd(r);
    // Each child launched, into logs of its own; the collector cannot tell that they were not
    // the parent's.
    ExpectOnlyDescendantWarnings(r, ForkedPids(r.out));
    inside += Count(r.out, "fork inside a synchronisation: 1");
    ExpectChildrenRan(r, child, forks, kLines);
    ExpectResultsUnchanged(r, run.dirs.root() / "calls.log");
    // Every launch of the parent was collected, each whole into its own directory.
    std::vector<std::string> expected;
    for (const std::string& line : robust::CallLines(r.out)) {
      if (line.rfind("rtKernelLaunch ", 0) == 0) {
        expected.push_back(layout::UniqueName("add", static_cast<uint32_t>(expected.size())));
      }
    }
    const Sections sections = ExpectOwnSectionsOrNothing(run.dirs.data(), streams, kLines);
    EXPECT_EQ(sections.kernels, std::set<std::string>(expected.begin(), expected.end()));
    ExpectCollected(run.dirs.data(), expected, streams, kCoreFiles, kLines);
    ExpectEmptied(run.dirs.camodel(), kCoreFiles);
    kernels += sections.kernels.size();
  }
  // At least one fork came while a collection was still going on: without one, the runs showed
  // only forks between collections.
  if (fork_in_collections) {
    EXPECT_GT(inside, 0u);
  }
  robust::Figures(
      "fork while collecting: %s; per run 2 forks in held synchronisations and %zu in "
      "collections of %u-line traces (%zu of these before the collection returned); %zu kernels "
      "of the parents collected",
      figures.Text().c_str(), forks_in_collections, kLines, inside, kernels);
  if (!fork_in_collections) {
    robust::Figures(
        "no forks in collections: the build's AddressSanitizer allocator is not "
        "locked around fork()");
  }
}

// A forked child ends normally, which runs the library's unload in it; SIGUSR1 then goes to the
// parent.
void ForkedChildEndsThenSigusr1() {
  Run run(
      HardeningHost(),
      Registered(Words(
          "launch 0 1 launch 1 2 sync 1 fork child 2 3 launch 0 1 launch 1 2 print waiting sleep " +
          kWaitForSignalMs)),
      "launch", "launch");
  const fs::path child = ChildrenApart(run);
  run.SignalAfter("waiting");

  const ChildResult r = run.Play();

  ExpectCleanEnd(r);
  // The child launched (into logs of its own, which the collector cannot know) before the two
  // launches that SIGUSR1 collected.
  const std::vector<std::string> pids = ForkedPids(r.out);
  ASSERT_EQ(pids.size(), 1u) << r.Describe();
  ExpectOnlyDescendantWarnings(r, pids);
  EXPECT_EQ(DescendantWarnings(r).size(), 1u);
  EXPECT_TRUE(r.HasContaining(
      "WARNING", "Forked process " + pids[0] + " (1 launch call, ended) of this program"));
  EXPECT_TRUE(r.HasContaining(
      "WARNING",
      "the sections handed to 2 kernels add_2, mul_3 may be its own; that attribution is unsure"));
  ExpectChildrenRan(r, child, 1, kTraceLines);
  // The child's unload ran; the parent ended through SIGUSR1, without one.
  EXPECT_EQ(Count(r.err, "SimCollector is automatically de-initialized in sim_init.cpp:Unload"), 1u)
      << r.err;
  ExpectResultsUnchanged(r, run.dirs.root() / "calls.log");
  // The synchronisation collected the first two, SIGUSR1 the two launched after the child's
  // end.
  ExpectCollected(run.dirs.data(), {"add_0", "mul_1", "add_2", "mul_3"}, kAddOn1MulOn2, kCoreFiles);
  EXPECT_EQ(ExpectOwnSectionsOrNothing(run.dirs.data(), kAddOn1MulOn2).kernels.size(), 4u);
  ExpectEmptied(run.dirs.camodel(), kCoreFiles);
}

// A run of the hardening host under vorkel-collect, whose forked children work where it works:
// their simulators write into its logs. With a manifest (the launcher's default), a JSON
// summary, WARNINGs on, in the section order `order` with the stand-in's matching simulator.
class CollectedRun {
 public:
  CollectedRun(const std::vector<std::string>& commands, const char* order, const char* simulator) {
    std::vector<std::string> args = {"--data-path",
                                     dirs_.data().string(),
                                     "--camodel-log",
                                     dirs_.camodel().string(),
                                     "--section-order",
                                     order,
                                     "--log-level",
                                     "1",
                                     "--json",
                                     json_.string(),
                                     "--",
                                     HardeningHost()};
    args.insert(args.end(), commands.begin(), commands.end());
    r_ = vorkel::test::RunLauncher(
        args, {{"STANDIN_SIMULATOR", simulator}, {"STANDIN_CALL_LOG", call_log_.string()}});
    std::string problems;
    for (const vorkel::test::Json& record :
         vorkel::test::ManifestRecords(dirs_.data(), &problems)) {
      const auto descendants = record.find(manifest::key::kDescendants);
      if (descendants == record.end()) {
        continue;
      }
      if (manifest::TypeOf(record) == manifest::RecordType::kKernel) {
        for (const vorkel::test::Json& pid : *descendants) {
          marked_[record.at(manifest::key::kDir).get<std::string>()].push_back(
              std::to_string(pid.get<int>()));
        }
      } else if (manifest::TypeOf(record) == manifest::RecordType::kCollection) {
        collections_.push_back(*descendants);
      }
    }
    EXPECT_EQ(problems, "");
    std::string error;
    const std::optional<vorkel::test::Json> summary =
        vorkel::test::ParseJson(ReadFile(json_), &error);
    EXPECT_TRUE(summary) << error;
    summary_ = summary.value_or(vorkel::test::Json::object());
  }

  const ChildResult& result() const { return r_; }
  const vorkel::test::RunDirs& dirs() const { return dirs_; }
  // The kernel records' descendants, by kernel directory: only those that carry some.
  const std::map<std::string, std::vector<std::string>>& marked() const { return marked_; }
  // The descendants of each collection record that carries them, in order.
  const std::vector<vorkel::test::Json>& collections() const { return collections_; }
  // The summary's kernels that carry descendants, with their process ids, by directory.
  std::map<std::string, std::vector<std::string>> SummaryMarked() const {
    std::map<std::string, std::vector<std::string>> marked;
    for (const vorkel::test::Json& k : summary_.value("kernels", vorkel::test::Json::array())) {
      for (const vorkel::test::Json& pid : k.at("descendants")) {
        marked[k.at("directory").get<std::string>()].push_back(std::to_string(pid.get<int>()));
      }
    }
    return marked;
  }
  // The items of the summary's warning of `kind`; nothing when it has none.
  std::optional<std::vector<std::string>> SummaryItems(const std::string& kind) const {
    for (const vorkel::test::Json& w : summary_.value("warnings", vorkel::test::Json::array())) {
      if (w.at("kind") == kind) {
        return w.at("items").get<std::vector<std::string>>();
      }
    }
    return std::nullopt;
  }

  // The program ended cleanly after `children` of its children had exited with status 0, and
  // the runtime's results are unchanged.
  void ExpectCleanRun(size_t children) const {
    ExpectCleanEnd(r_);
    ExpectResultsUnchanged();
    EXPECT_EQ(Count(r_.out, "child exited with status 0"), children) << r_.Describe();
  }

  // The parent's and the children's call lines are, together, those the stand-in returned.
  void ExpectResultsUnchanged() const {
    std::vector<std::string> printed = robust::CallLines(r_.out);
    const std::vector<std::string> children = ChildCallLines(r_.out);
    printed.insert(printed.end(), children.begin(), children.end());
    std::vector<std::string> returned = robust::CallLines(ReadFile(call_log_));
    std::sort(printed.begin(), printed.end());
    std::sort(returned.begin(), returned.end());
    EXPECT_EQ(printed, returned);
  }

 private:
  vorkel::test::RunDirs dirs_;
  fs::path json_ = dirs_.root() / "summary.json";
  fs::path call_log_ = dirs_.root() / "calls.log";
  ChildResult r_;
  std::map<std::string, std::vector<std::string>> marked_;
  std::vector<vorkel::test::Json> collections_;
  vorkel::test::Json summary_;
};

// One descendant as a collection record gives it.
vorkel::test::Json DescendantRecord(const std::string& pid, uint64_t calls, bool ended) {
  return {{manifest::key::kPid, std::stoi(pid)},
          {manifest::key::kLaunchCalls, calls},
          {manifest::key::kEnded, ended}};
}

// The trace that a forked child of the hardening host writes for its launch of "child" on
// stream 3: its stand-in counts on from the launches the parent had made before the fork.
std::string ChildTrace(uint64_t sequence, const std::string& log) {
  return vorkel::test::StandinTrace("child", sequence, 3, log);
}

// What the kernels whose attribution is unsure hold: in launch order the simulator wrote the
// parent's section before the child's, so each holds its own; in stream order the child's
// section came first and `child_first` received it, which is what the mark warns of.
void ExpectUnsureHold(const fs::path& data, const std::vector<std::string>& unsure,
                      const char* simulator, const std::string& child_first) {
  for (const std::string& name : unsure) {
    std::string kernel;
    uint64_t number = 0;
    ASSERT_TRUE(layout::ParseUniqueName(name, &kernel, &number));
    for (const std::string& log : kCoreFiles) {
      const std::string own =
          vorkel::test::StandinTrace(kernel, number, kAddOn1MulOn2.at(kernel), log);
      EXPECT_EQ(ReadFile(data / name / log),
                std::string(simulator) == "sync" && name == child_first ? ChildTrace(1, log) : own)
          << name << "/" << log;
    }
  }
}

// A child launches into the parent's logs between the parent's launch and its synchronisation;
// the parent then launches and collects on. Before: the first collection gave the child's
// section to add_0 silently in stream order; the only WARNING was that of the left-over
// sections.
void ForkedChildLaunches(const char* order, const char* simulator) {
  const CollectedRun run(
      Registered(Words("launch 0 1 fork . 2 3 sync 1 launch 1 2 launch 0 1 devsync")), order,
      simulator);
  run.ExpectCleanRun(1);
  const ChildResult& r = run.result();
  const std::vector<std::string> pids = ForkedPids(r.out);
  ASSERT_EQ(pids.size(), 1u) << r.Describe();
  const std::string& pid = pids[0];
  EXPECT_EQ(DescendantWarnings(r),
            std::vector<std::string>{
                "Forked process " + pid +
                " (1 launch call, ended) of this program launched kernels whose sections its "
                "simulator writes into the logs this collection read: the sections handed to "
                "kernel add_0 may be its own; that attribution is unsure (the manifest marks "
                "it)"});
  // The child's section was one more than the launches collected, in every log.
  for (const std::string& warning : r.Messages("WARNING")) {
    EXPECT_TRUE(warning.rfind("Forked process", 0) == 0 ||
                warning.find("held 1 more sections than the 1 kernels collected") !=
                    std::string::npos)
        << warning;
  }
  // The manifest marks add_0 alone, and its collection names the child.
  EXPECT_EQ(run.marked(), (std::map<std::string, std::vector<std::string>>{{"add_0", {pid}}}));
  EXPECT_EQ(run.SummaryMarked(), run.marked());
  EXPECT_EQ(run.collections(), std::vector<vorkel::test::Json>{
                                   vorkel::test::Json::array({DescendantRecord(pid, 1, true)})});
  // The kernels collected after the child had ended hold their own sections.
  const fs::path data = run.dirs().data();
  EXPECT_EQ(ExpectOwnSectionsOrNothing(data, kAddOn1MulOn2, kTraceLines, {"add_0"}).kernels,
            (std::set<std::string>{"add_0", "mul_1", "add_2"}));
  ExpectCollected(data, {"mul_1", "add_2"}, kAddOn1MulOn2, kCoreFiles);
  ExpectUnsureHold(data, {"add_0"}, simulator, "add_0");
  // The summary names the child and the kernel.
  EXPECT_EQ(run.SummaryItems("descendant_launches"),
            std::vector<std::string>{"add_0 (pid " + pid + ")"});
  EXPECT_NE(r.err.find("1 kernel was collected while a forked process of the program (pid " + pid +
                       ", 1 launch call) launched kernels"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("      add_0 (pid " + pid + ")\n"), std::string::npos) << r.err;
}

// A child that launches nothing (it only synchronises a stream of its own) changes nothing.
void ForkedChildLaunchesNothing(const char* order, const char* simulator) {
  const CollectedRun run(
      Registered(Words("launch 0 1 fork-sync . 3 sync 1 launch 1 2 launch 0 1 devsync")), order,
      simulator);
  run.ExpectCleanRun(1);
  const ChildResult& r = run.result();
  EXPECT_EQ(ChildCallLines(r.out).size(), 1u) << r.Describe();
  EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});
  EXPECT_EQ(run.marked(), (std::map<std::string, std::vector<std::string>>{}));
  EXPECT_EQ(run.SummaryMarked(), run.marked());
  EXPECT_EQ(run.collections(), std::vector<vorkel::test::Json>{});
  const std::vector<std::string> kernels = {"add_0", "mul_1", "add_2"};
  ExpectCollected(run.dirs().data(), kernels, kAddOn1MulOn2, kCoreFiles);
  EXPECT_EQ(ExpectOwnSectionsOrNothing(run.dirs().data(), kAddOn1MulOn2).kernels,
            std::set<std::string>(kernels.begin(), kernels.end()));
  ExpectEmptied(run.dirs().camodel(), kCoreFiles);
  EXPECT_EQ(run.SummaryItems("descendant_launches"), std::nullopt);
}

// Two children, the second of which launches nothing itself but forks a grandchild that
// launches: one collection, one WARNING naming the child and the grandchild, not the child in
// between.
void ForkedChildAndGrandchildLaunch(const char* order, const char* simulator) {
  const CollectedRun run(
      Registered(Words("launch 0 1 fork . 2 3 fork-grandchild . 2 3 sync 1 launch 1 2 devsync")),
      order, simulator);
  run.ExpectCleanRun(2);
  const ChildResult& r = run.result();
  const std::vector<std::string> children = ForkedPids(r.out);
  const std::vector<std::string> grandchildren = ForkedPids(r.out, "grandchild");
  ASSERT_EQ(children.size(), 2u) << r.Describe();
  ASSERT_EQ(grandchildren.size(), 1u) << r.Describe();
  EXPECT_EQ(Count(r.out, "grandchild exited with status 0"), 1u) << r.Describe();
  const std::vector<std::string> launched = {children[0], grandchildren[0]};
  const std::vector<std::string> warnings = DescendantWarnings(r);
  ASSERT_EQ(warnings.size(), 1u) << r.Describe();
  EXPECT_EQ(NamedPids(warnings[0]), launched);
  EXPECT_NE(warnings[0].find("Forked processes " + children[0] + " (1 launch call, ended), " +
                             grandchildren[0] + " (1 launch call, ended) of this program"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("the sections handed to kernel add_0 may be theirs"),
            std::string::npos)
      << warnings[0];
  std::vector<std::string> sorted = launched;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  EXPECT_EQ(run.marked(), (std::map<std::string, std::vector<std::string>>{{"add_0", sorted}}));
  EXPECT_EQ(run.SummaryMarked(), run.marked());
  EXPECT_EQ(
      run.collections(),
      std::vector<vorkel::test::Json>{vorkel::test::Json::array(
          {DescendantRecord(children[0], 1, true), DescendantRecord(grandchildren[0], 1, true)})});
  const fs::path data = run.dirs().data();
  EXPECT_EQ(ExpectOwnSectionsOrNothing(data, kAddOn1MulOn2, kTraceLines, {"add_0"}).kernels,
            (std::set<std::string>{"add_0", "mul_1"}));
  ExpectCollected(data, {"mul_1"}, kAddOn1MulOn2, kCoreFiles);
  ExpectUnsureHold(data, {"add_0"}, simulator, "add_0");
  EXPECT_EQ(run.SummaryItems("descendant_launches"),
            std::vector<std::string>{"add_0 (pid " + sorted[0] + ", pid " + sorted[1] + ")"});
}

// A child that launched and lives on while the parent collects twice, then ends: its simulator
// may write at any time while it lives, so those two collections and the first one after its
// end are unsure, and the one after that is not.
void ForkedChildRunsAcrossCollections(const char* order, const char* simulator) {
  const CollectedRun run(Registered(Words("launch 0 1 spawn . 2 3 sync 1 launch 1 2 sync 2 reap "
                                          "launch 0 1 sync 1 launch 1 2 sync 2")),
                         order, simulator);
  run.ExpectCleanRun(1);
  const ChildResult& r = run.result();
  const std::vector<std::string> pids = ForkedPids(r.out);
  ASSERT_EQ(pids.size(), 1u) << r.Describe();
  const std::string& pid = pids[0];
  const std::vector<std::string> warnings = DescendantWarnings(r);
  ASSERT_EQ(warnings.size(), 3u) << r.Describe();
  const char* const states[] = {"running", "running", "ended"};
  const char* const kernels[] = {"add_0", "mul_1", "add_2"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        warnings[i].rfind(
            "Forked process " + pid + " (1 launch call, " + states[i] + ") of this program", 0),
        0u)
        << warnings[i];
    EXPECT_NE(warnings[i].find(std::string("the sections handed to kernel ") + kernels[i] +
                               " may be its own"),
              std::string::npos)
        << warnings[i];
  }
  EXPECT_EQ(run.marked(), (std::map<std::string, std::vector<std::string>>{
                              {"add_0", {pid}}, {"mul_1", {pid}}, {"add_2", {pid}}}));
  EXPECT_EQ(run.SummaryMarked(), run.marked());
  EXPECT_EQ(run.collections(), (std::vector<vorkel::test::Json>{
                                   vorkel::test::Json::array({DescendantRecord(pid, 1, false)}),
                                   vorkel::test::Json::array({DescendantRecord(pid, 1, false)}),
                                   vorkel::test::Json::array({DescendantRecord(pid, 1, true)})}));
  const fs::path data = run.dirs().data();
  EXPECT_EQ(
      ExpectOwnSectionsOrNothing(data, kAddOn1MulOn2, kTraceLines, {"add_0", "mul_1", "add_2"})
          .kernels,
      (std::set<std::string>{"add_0", "mul_1", "add_2", "mul_3"}));
  ExpectCollected(data, {"mul_3"}, kAddOn1MulOn2, kCoreFiles);
  ExpectUnsureHold(data, {"add_0", "mul_1", "add_2"}, simulator, "add_0");
  EXPECT_EQ(run.SummaryItems("descendant_launches"),
            (std::vector<std::string>{"add_0 (pid " + pid + ")", "mul_1 (pid " + pid + ")",
                                      "add_2 (pid " + pid + ")"}));
}

// A child that launched and lives on while the parent collects 13 times: each of those
// collections is marked, but only the first 11 are said (the new child, then 10 in a row that
// find the same, the last of which says so), until its end is said again.
void LongLivedChildIsSaidSoOften(const char* order, const char* simulator) {
  std::string commands = "launch 0 1 spawn . 2 3 sync 1";
  for (int i = 0; i < 12; ++i) {
    commands += " launch 0 1 sync 1";
  }
  commands += " reap launch 0 1 sync 1 launch 0 1 sync 1";
  const CollectedRun run(Registered(Words(commands)), order, simulator);
  run.ExpectCleanRun(1);
  const ChildResult& r = run.result();
  const std::vector<std::string> pids = ForkedPids(r.out);
  ASSERT_EQ(pids.size(), 1u) << r.Describe();
  const std::string running = "Forked process " + pids[0] + " (1 launch call, running)";
  const std::string ended = "Forked process " + pids[0] + " (1 launch call, ended)";
  const std::string said_once =
      "; the collections after this one that find the same are not "
      "said again, until a launch call or an end changes it";
  std::vector<std::string> expected;
  for (size_t i = 0; i <= vorkel::collect::kRepeatedDescendantWarnings; ++i) {
    expected.push_back(running);
  }
  expected.push_back(ended);
  std::vector<std::string> heads;
  for (const std::string& warning : DescendantWarnings(r)) {
    heads.push_back(warning.substr(0, warning.find(" of this program")));
  }
  EXPECT_EQ(heads, expected) << r.Describe();
  const std::vector<std::string> warnings = DescendantWarnings(r);
  ASSERT_EQ(warnings.size(), expected.size());
  for (size_t i = 0; i < warnings.size(); ++i) {
    const bool last_said = i + 2 == warnings.size();
    EXPECT_EQ(warnings[i].size() >= said_once.size() &&
                  warnings[i].compare(warnings[i].size() - said_once.size(), said_once.size(),
                                      said_once) == 0,
              last_said)
        << warnings[i];
  }
  // All 14 collections from the child's launch to the first after its end are marked; the
  // last one is not.
  std::map<std::string, std::vector<std::string>> marked;
  for (uint32_t n = 0; n < 14; ++n) {
    marked[layout::UniqueName("add", n)] = {pids[0]};
  }
  EXPECT_EQ(run.marked(), marked);
  EXPECT_EQ(run.SummaryMarked(), run.marked());
  EXPECT_EQ(run.collections().size(), 14u);
  const std::set<std::string> unsure = [&] {
    std::set<std::string> names;
    for (const auto& [name, by] : marked) {
      names.insert(name);
    }
    return names;
  }();
  const Sections sections =
      ExpectOwnSectionsOrNothing(run.dirs().data(), kAddOn1MulOn2, kTraceLines, unsure);
  EXPECT_EQ(sections.kernels.size(), 15u);
  ExpectCollected(run.dirs().data(), {"add_14"}, kAddOn1MulOn2, kCoreFiles);
  ExpectUnsureHold(run.dirs().data(), std::vector<std::string>(unsure.begin(), unsure.end()),
                   simulator, "add_0");
}

// The one directory displaced from `directory` in `data`, or "" when there is none.
std::string DisplacedFrom(const fs::path& data, const std::string& directory) {
  std::string found;
  for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
    std::string base;
    uint64_t pid = 0;
    const std::string name = entry.path().filename().string();
    if (layout::ParseDisplacedDirectoryName(name, &base, &pid) && base == directory) {
      EXPECT_EQ(found, "") << "a second displaced directory for " << directory << ": " << name;
      found = name;
    }
  }
  return found;
}

// A link at data/add_0 to a directory outside the data directory and one at
// data/add_1/<first log> to a file outside; with `removed`, the host removes both between its
// two synchronisations. data/add_1 was made before the program ran: not by the collector of
// the program, which leaves it alone and puts add_1's files into a displaced directory.
void SymbolicLinksInTheDataDirectory(bool removed) {
  std::vector<std::string> commands =
      Registered(Words("launch 0 1 launch 0 1 sync 1 print after-first-sync"));
  Run run(vorkel::test::ScenarioHost(), commands, "stream", "sync");
  const fs::path data = run.dirs.data();
  const fs::path kernel_link = data / "add_0";
  const fs::path file_link = data / "add_1" / kCoreFiles[0];
  if (removed) {
    run.options.argv.insert(run.options.argv.end(),
                            {"remove", kernel_link.string(), "remove", file_link.string()});
  }
  for (const std::string& word : Words("launch 0 1 sync 1")) {
    run.options.argv.push_back(word);
  }
  // Outside: a directory with files under the log files' names, and a file.
  const fs::path outside = run.dirs.root() / "outside";
  fs::create_directories(outside / "dir" / "inner");
  for (const std::string& log : kCoreFiles) {
    WriteFile(outside / "dir" / log, "outside the data directory: " + log + "\n");
    WriteFile(outside / "dir" / "inner" / log, "further inside: " + log + "\n");
  }
  WriteFile(outside / "file", "a file outside the data directory\n");
  fs::create_directory_symlink(outside / "dir", kernel_link);
  fs::create_directory(data / "add_1");
  fs::create_symlink(outside / "file", file_link);
  const std::map<std::string, std::string> before = Snapshot(outside);

  const ChildResult r = run.Play();

  ExpectCleanEnd(r);
  EXPECT_EQ(Snapshot(outside), before);
  ExpectResultsUnchanged(r, run.call_log);
  EXPECT_TRUE(r.HasContaining(
      "WARNING", "(a symbolic link stands where a kernel directory belongs; it is left alone)"))
      << r.Describe();
  EXPECT_TRUE(r.HasContaining("WARNING", "/add_1 was not made by this process")) << r.Describe();
  const KernelStreams streams = {{"add", 1}};
  const Sections sections = ExpectOwnSectionsOrNothing(data, streams);
  ExpectCollected(data, {"add_2"}, streams, kCoreFiles);
  const std::string displaced = DisplacedFrom(data, "add_1");
  ASSERT_NE(displaced, "");
  ExpectCollected(data, {displaced}, streams, kCoreFiles);
  if (removed) {
    // The kept sections reached their own files at the second synchronisation.
    ExpectCollected(data, {"add_0"}, streams, kCoreFiles);
    EXPECT_EQ(sections.kernels, (std::set<std::string>{"add_0", "add_1", displaced, "add_2"}));
    EXPECT_TRUE(fs::is_empty(data / "add_1"));
    ExpectEmptied(run.dirs.camodel(), kCoreFiles);
    return;
  }
  EXPECT_EQ(fs::read_symlink(kernel_link), outside / "dir");
  EXPECT_EQ(fs::read_symlink(file_link), outside / "file");
  // The sections that could not be placed are still in their logs.
  for (const std::string& log : kCoreFiles) {
    const std::string content = ReadFile(run.dirs.camodel() / log);
    EXPECT_NE(content.find(vorkel::test::StandinTrace("add", 0, 1, log)), std::string::npos) << log;
  }
}

// Relative data and log paths, and a program that changes its directory between its
// synchronisations. The stand-in writes each trace during the launch, relative to the working
// directory of that moment, so the host launches from where it started and synchronises from
// elsewhere: from a directory where the relative paths lead to other logs and another data
// directory, and from one where they lead nowhere.
void RelativePathsAndAChangedDirectory() {
  Run run(HardeningHost(),
          Registered(Words("launch 0 1 sync 1 launch 0 1 chdir away bin 1"),
                     std::vector<std::string>{robust::StreamObject(0)},
                     Words("sync 1 chdir .. launch 1 2 chdir / devsync")),
          "launch", "launch");
  run.options.cwd = run.dirs.root().str();
  run.options.env[layout::kDataPathVariable] = "data";
  run.options.env[layout::kCamodelLogVariable] = "camodel";
  // Where the relative paths lead after the first move: a data directory, and logs holding a
  // section that is not this program's.
  const fs::path away = run.dirs.root() / "away";
  fs::create_directories(away / "data");
  fs::create_directories(away / "camodel");
  for (const std::string& log : kCoreFiles) {
    WriteFile(away / "camodel" / log, "not this program's " + log + "\n+++++ decoy\n");
  }
  const std::map<std::string, std::string> away_before = Snapshot(away);

  const ChildResult r = run.Play();

  ExpectCleanEnd(r);
  EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});
  ExpectResultsUnchanged(r, run.call_log);
  EXPECT_EQ(Snapshot(away), away_before);
  ExpectCollected(run.dirs.data(), {"add_0", "add_1", "mul_2"}, kAddOn1MulOn2, kCoreFiles);
  EXPECT_EQ(ExpectOwnSectionsOrNothing(run.dirs.data(), kAddOn1MulOn2).kernels.size(), 3u);
  EXPECT_EQ(robust::DumpFiles(run.dirs.data()).size(), 2u);
  ExpectEmptied(run.dirs.camodel(), kCoreFiles);
}

// The process's own mount namespace with a fresh file system on /tmp, so that the literal
// default data directory /tmp/vorkel of this process and its children is the test's alone.
class PrivateTmp {
 public:
  PrivateTmp() {
    why_not_ = vorkel::test::PrivateTmpUnavailable();
    if (!why_not_.empty()) {
      return;
    }
    why_not_ = vorkel::test::MountPrivateTmpfs("/tmp", "mode=1777,size=64m");
    if (!why_not_.empty()) {
      return;
    }
    mounted_ = true;
    struct statfs fs_info {};
    if (statfs("/tmp", &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC || !fs::is_empty("/tmp")) {
      why_not_ = "the file system mounted on /tmp is not the fresh one";
    }
  }
  ~PrivateTmp() {
    if (mounted_) {
      umount2("/tmp", MNT_DETACH);
    }
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  bool mounted_ = false;
  std::string why_not_;
};

// VORKEL_DATA_PATH unset: the data directory is the literal /tmp/vorkel, whatever HOME and
// TMPDIR say, and it is used only when it is the user's.
void SharedDefaultDataDirectory() {
  const PrivateTmp tmp;
  if (!tmp.why_not().empty()) {
    GTEST_SKIP() << tmp.why_not() << "; the shared /tmp/vorkel of the machine is never touched";
  }
  const fs::path shared = layout::kDefaultDataPath;
  const fs::path target = "/tmp/vorkel-target";
  struct Case {
    const char* name;
    std::function<void()> make;
    // Why the directory is not used, as the WARNING says it; empty: it is used.
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"world-writable without the sticky bit",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::all);
       },
       "other users may write it and it has no sticky bit"},
      {"another user's",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, static_cast<fs::perms>(0755));
         ASSERT_EQ(chown(shared.c_str(), kOtherUid, kOtherUid), 0) << std::strerror(errno);
       },
       "it belongs to another user (uid " + std::to_string(kOtherUid) + ")"},
      {"a symbolic link to a directory of the user's",
       [&] {
         fs::create_directory(target);
         fs::permissions(target, static_cast<fs::perms>(0755));
         fs::create_directory_symlink(target, shared);
       },
       "it is a symbolic link"},
      {"the user's, mode 0755",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, static_cast<fs::perms>(0755));
       },
       ""},
      {"the user's, world-writable with the sticky bit",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
       },
       ""},
      // Made by the collector itself under a umask that lets everyone write what it makes.
      {"not there, and a umask of 0", [] { umask(0); }, ""},
  };
  const mode_t umask_before = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("/tmp/vorkel ") + c.name);
    {
      Run run(vorkel::test::ScenarioHost(),
              Registered(Words("launch 0 1 sync 1 launch 1 2 devsync")), "stream", "sync");
      run.options.env.erase(layout::kDataPathVariable);
      const fs::path home = run.dirs.root() / "home";
      const fs::path tmpdir = run.dirs.root() / "tmpdir";
      fs::create_directory(home);
      fs::create_directory(tmpdir);
      run.options.env["HOME"] = home.string();
      run.options.env["TMPDIR"] = tmpdir.string();
      c.make();
      const std::map<std::string, std::string> before =
          fs::exists(shared) ? Snapshot(fs::is_symlink(shared) ? target : shared)
                             : std::map<std::string, std::string>{};

      const ChildResult r = run.Play();
      umask(022);

      ExpectCleanEnd(r);
      ExpectResultsUnchanged(r, run.call_log);
      EXPECT_TRUE(fs::is_empty(home) && fs::is_empty(tmpdir) && fs::is_empty(run.dirs.data()));
      if (c.refused.empty()) {
        EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});
        EXPECT_EQ(robust::DumpFiles(shared).size(), 1u);
        ExpectCollected(shared, {"add_0", "mul_1"}, kAddOn1MulOn2, kCoreFiles);
        EXPECT_EQ(ExpectOwnSectionsOrNothing(shared, kAddOn1MulOn2).kernels.size(), 2u);
        ExpectEmptied(run.dirs.camodel(), kCoreFiles);
      } else {
        EXPECT_TRUE(r.HasContaining("WARNING", "The data directory /tmp/vorkel is not used: " +
                                                   c.refused + ". Choose a directory of your own"))
            << r.Describe();
        // Nothing written there, and every section still in its log.
        EXPECT_EQ(Snapshot(fs::is_symlink(shared) ? target : shared), before);
        EXPECT_EQ(fs::is_symlink(shared), std::string(c.name).find("link") != std::string::npos);
        for (const std::string& log : kCoreFiles) {
          EXPECT_EQ(ReadFile(run.dirs.camodel() / log),
                    vorkel::test::StandinTrace("add", 0, 1, log) +
                        vorkel::test::StandinTrace("mul", 1, 2, log))
              << log;
        }
      }
    }
    fs::remove_all(shared);
    fs::remove_all(target);
  }
  umask(umask_before);
}

// A runtime whose rtKernelLaunch calls rtStreamSynchronize through the collector's entry point
// from inside, in the section order `order` with the stand-in's matching simulator.
void RuntimeCallsAnotherEntryPoint(const char* order, const char* simulator) {
  Run run(vorkel::test::ScenarioHost(),
          Registered(Words("launch 0 1 sync 1 launch 0 1 launch 0 1 launch 1 2 devsync")), order,
          simulator);
  run.options.env["LD_PRELOAD"] =
      std::string(VORKEL_TEST_NESTING_RUNTIME) + ":" + vorkel::test::StandinLibrary();
  run.options.env[layout::kManifestVariable] = "1";
  run.options.timeout_seconds = 60;

  const ChildResult r = run.Play();

  ExpectCleanEnd(r);
  EXPECT_EQ(r.Messages("WARNING"), std::vector<std::string>{});
  // Each launch made its inner call through the collector's entry point.
  EXPECT_EQ(Count(r.out, "nested rtStreamSynchronize from " +
                             fs::path(vorkel::test::CollectorLibrary()).filename().string()),
            4u)
      << r.Describe();
  ExpectResultsUnchanged(r, run.call_log);
  const std::vector<std::string> kernels = {"add_0", "add_1", "add_2", "mul_3"};
  ExpectCollected(run.dirs.data(), kernels, kAddOn1MulOn2, kCoreFiles);
  EXPECT_EQ(ExpectOwnSectionsOrNothing(run.dirs.data(), kAddOn1MulOn2).kernels,
            std::set<std::string>(kernels.begin(), kernels.end()));
  // Each launch recorded once, and only the application's two synchronisations.
  std::vector<std::string> recorded;
  size_t syncs = 0;
  std::string problems;
  for (const vorkel::test::Json& record :
       vorkel::test::ManifestRecords(run.dirs.data(), &problems)) {
    if (manifest::TypeOf(record) == manifest::RecordType::kKernel) {
      recorded.push_back(record.at(manifest::key::kDir).get<std::string>());
      EXPECT_EQ(record.at(manifest::key::kStatus),
                manifest::Text(manifest::LaunchStatus::kCollected))
          << record.dump();
    }
    syncs += manifest::TypeOf(record) == manifest::RecordType::kSync ? 1 : 0;
  }
  EXPECT_EQ(problems, "");
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, kernels);
  EXPECT_EQ(syncs, 2u);
}

// ---- The table.

struct HardeningRow {
  const char* name;
  // Threads of the host meet the collector: CI runs these under ThreadSanitizer too.
  bool threads;
  std::function<void()> run;
};

void PrintTo(const HardeningRow& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<HardeningRow>& Rows() {
  static const std::vector<HardeningRow> rows = {
      // Before: the read of the pipe waited for its writer for ever; rtStreamSynchronize hung.
      {"NamedPipeHeldOpenByAWriter", true, NamedPipeHeldOpenByAWriter},
      // Before: the unload deleted the collector under the thread still inside it.
      {"MainReturnsWhileAThreadLaunches", true, MainReturnsWhileAThreadLaunches},
      // Before: the child's first call waited for a lock the collecting thread held at the fork.
      {"ForkWhileCollecting", true, ForkWhileCollecting},
      // Before: the child's unload stopped the parent's SIGUSR1 thread through their shared pipe.
      {"ForkedChildEndsThenSigusr1", true, ForkedChildEndsThenSigusr1},
      // Before: the child's section went silently to add_0 (stream order); no mark anywhere.
      {"ForkedChildLaunchesInLaunchOrder", false, [] { ForkedChildLaunches("launch", "launch"); }},
      {"ForkedChildLaunchesInStreamOrder", false, [] { ForkedChildLaunches("stream", "sync"); }},
      // Before and after: nothing said, nothing marked.
      {"ForkedChildLaunchesNothingInLaunchOrder", false,
       [] { ForkedChildLaunchesNothing("launch", "launch"); }},
      {"ForkedChildLaunchesNothingInStreamOrder", false,
       [] { ForkedChildLaunchesNothing("stream", "sync"); }},
      // Before: the child's and the grandchild's sections went silently to add_0.
      {"ForkedChildAndGrandchildLaunchInLaunchOrder", false,
       [] { ForkedChildAndGrandchildLaunch("launch", "launch"); }},
      {"ForkedChildAndGrandchildLaunchInStreamOrder", false,
       [] { ForkedChildAndGrandchildLaunch("stream", "sync"); }},
      // Before: nothing told the collections made while the child lived.
      {"ForkedChildRunsAcrossCollectionsInLaunchOrder", false,
       [] { ForkedChildRunsAcrossCollections("launch", "launch"); }},
      {"ForkedChildRunsAcrossCollectionsInStreamOrder", false,
       [] { ForkedChildRunsAcrossCollections("stream", "sync"); }},
      // Before: nothing was said at all.
      {"LongLivedChildIsSaidSoOftenInLaunchOrder", false,
       [] { LongLivedChildIsSaidSoOften("launch", "launch"); }},
      {"LongLivedChildIsSaidSoOftenInStreamOrder", false,
       [] { LongLivedChildIsSaidSoOften("stream", "sync"); }},
      // Before: the sections were written through the links, into the files outside.
      {"SymbolicLinksInTheDataDirectory", false, [] { SymbolicLinksInTheDataDirectory(false); }},
      // Before: the sections were written through the links, into the files outside.
      {"SymbolicLinksInTheDataDirectoryThenRemoved", false,
       [] { SymbolicLinksInTheDataDirectory(true); }},
      // Before: the paths were used as given at every collection, from the directory of the day.
      {"RelativePathsAndAChangedDirectory", false, RelativePathsAndAChangedDirectory},
      // Before: /tmp/vorkel was used whoever had made it, a link followed where it led.
      {"SharedDefaultDataDirectory", false, SharedDefaultDataDirectory},
      // Before: the inner call was recorded and collected as the application's own, mid-launch.
      {"RuntimeCallsAnotherEntryPointInStreamOrder", false,
       [] { RuntimeCallsAnotherEntryPoint("stream", "sync"); }},
      // Before: the inner call was recorded and collected as the application's own, mid-launch.
      {"RuntimeCallsAnotherEntryPointInLaunchOrder", false,
       [] { RuntimeCallsAnotherEntryPoint("launch", "launch"); }},
  };
  return rows;
}

std::vector<HardeningRow> RowsWithThreads(bool threads) {
  std::vector<HardeningRow> rows;
  std::copy_if(Rows().begin(), Rows().end(), std::back_inserter(rows),
               [threads](const HardeningRow& row) { return row.threads == threads; });
  return rows;
}

class Hardening : public ::testing::TestWithParam<HardeningRow> {};

TEST_P(Hardening, Row) {
  GetParam().run();
}

std::string RowName(const ::testing::TestParamInfo<HardeningRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Threads, Hardening, ::testing::ValuesIn(RowsWithThreads(true)), RowName);
INSTANTIATE_TEST_SUITE_P(Processes, Hardening, ::testing::ValuesIn(RowsWithThreads(false)),
                         RowName);

}  // namespace
