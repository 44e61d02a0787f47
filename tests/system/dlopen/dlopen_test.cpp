// A runtime that the program opens with dlopen and calls through dlsym is collected as a
// linked one is: a real Python host (ctypes) and a C host, with the runtime in the global scope
// and outside it, through the launcher and with the bare preload and its audit module, in both
// of the stand-in simulator's modes. Where the collector cannot see the program's calls, the
// summary says that nothing was intercepted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"

namespace {

namespace fs = std::filesystem;
namespace layout = vorkel::layout;
using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::CoreFiles;
using vorkel::test::Json;
using vorkel::test::Kinds;
using vorkel::test::OnPath;
using vorkel::test::ReadFile;
using vorkel::test::RunChild;
using vorkel::test::RunDirs;
using vorkel::test::RunLauncher;
using vorkel::test::StandinLibrary;
using vorkel::test::StandinTrace;
using vorkel::test::Text;

using Args = std::vector<std::string>;

// The Python interpreter itself rather than a wrapper script in front of it, so that the
// launcher's program is the process that calls the runtime; "" when there is none.
const std::string& Python() {
  static const std::string python = [] {
    const std::string found = OnPath("python3");
    if (found.empty()) {
      return std::string();
    }
    ChildOptions options;
    options.argv = {found, "-c", "import ctypes, sys; print(sys.executable)"};
    options.preload = false;
    const ChildResult r = RunChild(options);
    std::string path = r.exited && r.exit_code == 0 ? r.out : "";
    while (!path.empty() && path.back() == '\n') {
      path.pop_back();
    }
    return path;
  }();
  return python;
}

#define VORKEL_NEED_PYTHON()                                                           \
  if (Python().empty()) {                                                              \
    GTEST_SKIP() << "python3 with ctypes is not installed (scripts/setup.sh installs " \
                    "python3): the Python host cannot run";                            \
  }

enum class Host { kPython, kC };
enum class Way { kLauncher, kPreloadWithAudit };

// One launch as the collector should have kept it: its directory, and the stand-in's trace.
struct Launched {
  std::string kernel;
  uint64_t sequence;
  int stream;
  std::string Directory() const { return kernel + "_" + std::to_string(sequence); }
};

// What each host launches (see ctypes_host.py and dlopen_host.c).
std::vector<Launched> LaunchesOf(Host host) {
  if (host == Host::kPython) {
    return {{"alpha", 0, 0}, {"beta", 1, 1}, {"alpha", 2, 1}};
  }
  return {{"alpha", 0, 0}};
}

Args HostCommand(Host host, const std::string& scope) {
  if (host == Host::kPython) {
    return {Python(), VORKEL_TEST_CTYPES_HOST, StandinLibrary(), scope, VORKEL_TEST_DEMO_KERNELS};
  }
  return {VORKEL_TEST_DLOPEN_HOST, StandinLibrary(), scope};
}

// The environment of a host run. A sanitizer's leak check cannot run in a process with an audit
// module (and Python keeps memory to the end on purpose): it is turned off for the sanitized
// builds' runs, and means nothing to the others.
std::map<std::string, std::string> HostEnvironment(const std::string& simulator) {
  return {{"STANDIN_SIMULATOR", simulator}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// A host run with the bare preload, at log level `level`, and with the audit module when
// `audited`.
ChildOptions PreloadedHost(const RunDirs& dirs, Host host, const std::string& scope,
                           const std::string& simulator, const std::string& level, bool audited) {
  ChildOptions options;
  options.argv = HostCommand(host, scope);
  options.env = dirs.Env(level, simulator);
  options.env.merge(HostEnvironment(simulator));
  if (audited) {
    options.env["LD_AUDIT"] = VORKEL_TEST_AUDIT_MODULE;
  }
  return options;
}

Args LauncherArgs(const RunDirs& dirs, const fs::path& json) {
  return {"--data-path", dirs.data().string(), "--camodel-log", dirs.camodel().string(),
          "--json",      json.string(),        "--no-progress"};
}

std::vector<std::string> KernelDirectories(const fs::path& data) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(data)) {
    if (e.is_directory()) {
      found.push_back(e.path().filename().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

size_t DumpedBinaries(const fs::path& data) {
  size_t dumped = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    dumped += name.rfind("object_", 0) == 0 ? 1 : 0;
  }
  return dumped;
}

// Every launch has its directory, and each of its files holds that launch's own trace.
void ExpectEachKernelHoldsItsOwnTrace(const fs::path& data, const std::vector<Launched>& launched) {
  std::vector<std::string> expected;
  for (const Launched& l : launched) {
    expected.push_back(l.Directory());
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(KernelDirectories(data), expected);
  for (const Launched& l : launched) {
    for (const std::string& file : CoreFiles()) {
      EXPECT_EQ(ReadFile(data / l.Directory() / file),
                StandinTrace(l.kernel, l.sequence, l.stream, file))
          << l.Directory() << "/" << file;
    }
  }
}

struct Case {
  const char* name;
  Host host;
  const char* scope;  // how the host opens the runtime: "local" or "global"
  Way way;
  const char* simulator;  // the stand-in simulator's mode: "launch" or "sync"
};

class DlopenedRuntime : public testing::TestWithParam<Case> {};

TEST_P(DlopenedRuntime, IsCollectedAsALinkedOneIs) {
  const Case& c = GetParam();
  if (c.host == Host::kPython) {
    VORKEL_NEED_PYTHON();
  }
  if (c.way == Way::kLauncher && VORKEL_TEST_SANITIZED) {
    GTEST_SKIP() << "beside a preloaded sanitizer's runtime the launcher leaves the audit module "
                    "out, as the sanitizer's leak check cannot run with one";
  }
  const RunDirs dirs;
  const fs::path json = dirs.root() / "summary.json";
  // A simulator that writes during the launch call wants the launch section order.
  const bool launch_order = std::string(c.simulator) == "launch";
  ChildResult r;
  if (c.way == Way::kLauncher) {
    const Args host = HostCommand(c.host, c.scope);
    Args args = LauncherArgs(dirs, json);
    if (launch_order) {
      args.insert(args.end(), {"--section-order", "launch"});
    }
    args.push_back("--");
    args.insert(args.end(), host.begin(), host.end());
    r = RunLauncher(args, HostEnvironment(c.simulator));
  } else {
    ChildOptions options = PreloadedHost(dirs, c.host, c.scope, c.simulator, "1", true);
    if (launch_order) {
      options.env[layout::kSectionOrderVariable] = "launch";
    }
    r = RunChild(options);
  }
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_TRUE(r.Messages("WARNING").empty()) << r.Describe();
  ExpectEachKernelHoldsItsOwnTrace(dirs.data(), LaunchesOf(c.host));
  EXPECT_EQ(DumpedBinaries(dirs.data()), c.host == Host::kPython ? 1u : 0u);
  if (c.way == Way::kLauncher) {
    const Json summary = Json::parse(ReadFile(json));
    EXPECT_TRUE(Kinds(summary).empty()) << summary.at("warnings").dump(2);
    EXPECT_EQ(summary.at("kernels").size(), LaunchesOf(c.host).size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DlopenedRuntime,
    testing::Values(
        Case{"python_local_launcher_sync", Host::kPython, "local", Way::kLauncher, "sync"},
        Case{"python_local_launcher_launch", Host::kPython, "local", Way::kLauncher, "launch"},
        Case{"python_global_launcher_sync", Host::kPython, "global", Way::kLauncher, "sync"},
        Case{"python_global_launcher_launch", Host::kPython, "global", Way::kLauncher, "launch"},
        Case{"python_local_preload_sync", Host::kPython, "local", Way::kPreloadWithAudit, "sync"},
        Case{"python_local_preload_launch", Host::kPython, "local", Way::kPreloadWithAudit,
             "launch"},
        Case{"python_global_preload_sync", Host::kPython, "global", Way::kPreloadWithAudit, "sync"},
        Case{"python_global_preload_launch", Host::kPython, "global", Way::kPreloadWithAudit,
             "launch"},
        Case{"c_local_launcher_launch", Host::kC, "local", Way::kLauncher, "launch"},
        Case{"c_global_launcher_sync", Host::kC, "global", Way::kLauncher, "sync"},
        Case{"c_local_preload_sync", Host::kC, "local", Way::kPreloadWithAudit, "sync"},
        Case{"c_global_preload_launch", Host::kC, "global", Way::kPreloadWithAudit, "launch"}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// The bare preload without the audit module sees nothing of a program that takes the runtime's
// functions with dlsym: the module is what makes such a program collected.
TEST(DlopenedRuntimeUnaudited, TheBarePreloadAloneSeesNoCall) {
  VORKEL_NEED_PYTHON();
  const RunDirs dirs;
  const ChildResult r = RunChild(PreloadedHost(dirs, Host::kPython, "local", "sync", "2", false));
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_TRUE(r.log.empty()) << r.Describe();
  EXPECT_TRUE(fs::is_empty(dirs.data())) << r.Describe();
}

// A library preloaded behind the collector that wraps a function and looks up the next one
// itself is left its own lookup: the chain runs host, collector, wrapper, runtime, once each,
// and never comes back to the collector.
TEST(DlopenedRuntimeAudited, AWrapperBehindTheCollectorKeepsItsOwnLookup) {
  VORKEL_NEED_PYTHON();
  const RunDirs dirs;
  ChildOptions options = PreloadedHost(dirs, Host::kPython, "global", "sync", "1", true);
  options.env["LD_PRELOAD"] = VORKEL_TEST_WRAPPER;
  const ChildResult r = RunChild(options);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_EQ(
      std::count(r.other_err_lines.begin(), r.other_err_lines.end(), "wrapper: rtKernelLaunch"), 2)
      << r.Describe();
  ExpectEachKernelHoldsItsOwnTrace(dirs.data(), LaunchesOf(Host::kPython));
}

// A process without the runtime behind the collector still stops with the assertion that names
// the missing function, also with the audit module loaded: the search among the loaded objects
// never takes the collector's own entry point.
TEST(DlopenedRuntimeAudited, AProcessWithoutTheRuntimeStillStopsWithTheAssertion) {
  for (const char* function : {"rtKernelLaunch", "rtStreamSynchronize", "rtDevBinaryRegister"}) {
    ChildOptions options;
    options.argv = {VORKEL_TEST_ORPHAN_HOST, function};
    options.preload = false;
    options.env["LD_AUDIT"] = VORKEL_TEST_AUDIT_MODULE;
    const ChildResult r = RunChild(options);
    EXPECT_FALSE(r.exited) << function << "\n" << r.Describe();
    EXPECT_EQ(r.term_signal, SIGABRT) << function;
    EXPECT_NE(r.err.find("sim_runtime.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("Assertion `") + function + "_orig != nullptr' failed."),
              std::string::npos)
        << r.err;
  }
}

// The audit module's dynamic symbol table holds the loader's hooks and nothing else.
TEST(AuditModule, ExportsOnlyTheLoadersHooks) {
  FILE* pipe =
      popen(("nm -D --defined-only '" + std::string(VORKEL_TEST_AUDIT_MODULE) + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  pclose(pipe);
  std::set<std::string> exported;
  for (const std::string& line : vorkel::test::SplitLines(output)) {
    exported.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(exported,
            (std::set<std::string>{"la_objclose", "la_objopen", "la_symbind64", "la_version"}));
}

// The summary of a launcher run in which nothing was collected: it tells a program whose
// calls never reached the collector from one that registered nothing.
struct Unseen {
  const char* name;
  bool needs_python;
  // A sanitized stand-in cannot start in a namespace of its own: its sanitizer's runtime would
  // not come first there.
  bool in_own_namespace;
  // The host's command, and the launcher's options before "--"; `library_copy` is a copy of
  // the collector in a directory of its own, without the audit module beside it.
  Args (*host)();
  bool library_copy;
  const char* said;      // in the message of the nothing_collected warning
  const char* not_said;  // never in it
};

constexpr char kIntercepted[] = "nothing was intercepted";
constexpr char kRegistered[] = "the program registered no device binary and synchronised no launch";

class NothingCollected : public testing::TestWithParam<Unseen> {};

TEST_P(NothingCollected, TheSummarySaysWhetherAnyCallWasSeen) {
  const Unseen& c = GetParam();
  if (c.needs_python) {
    VORKEL_NEED_PYTHON();
  }
  if (c.in_own_namespace && VORKEL_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitized stand-in cannot be opened in a namespace of its own: its "
                    "sanitizer's runtime would not come first there";
  }
  const RunDirs dirs;
  const fs::path json = dirs.root() / "summary.json";
  Args args = LauncherArgs(dirs, json);
  if (c.library_copy) {
    const fs::path copy =
        dirs.root() / "lib" / fs::path(vorkel::test::CollectorLibrary()).filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(vorkel::test::CollectorLibrary(), copy);
    args.insert(args.end(), {"--library", copy.string()});
  }
  args.push_back("--");
  const Args host = c.host();
  args.insert(args.end(), host.begin(), host.end());
  const ChildResult r = RunLauncher(args, HostEnvironment("off"));
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const Json summary = Json::parse(ReadFile(json));
  ASSERT_EQ(Kinds(summary), Args{"nothing_collected"}) << summary.dump(2);
  const std::string message = Text(summary.at("warnings").at(0).at("message"));
  EXPECT_NE(message.find(c.said), std::string::npos) << message;
  EXPECT_EQ(message.find(c.not_said), std::string::npos) << message;
  EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NothingCollected,
    testing::Values(
        // dlmopen: the runtime in a namespace of its own, where nothing preloaded is seen.
        Unseen{"runtime_in_a_namespace_of_its_own", false, true,
               [] { return HostCommand(Host::kC, "namespace"); }, false, kIntercepted, kRegistered},
        Unseen{"library_without_its_audit_module", true, false,
               [] { return HostCommand(Host::kPython, "local"); }, true, kIntercepted, kRegistered},
        // The synchronisation reaches the collector, which starts: the program registered
        // nothing, and the summary may say so.
        Unseen{"calls_seen_and_nothing_registered", false, false,
               [] {
                 return Args{vorkel::test::ScenarioHost(), "sync", "0"};
               },
               false, kRegistered, kIntercepted}),
    [](const testing::TestParamInfo<Unseen>& row) { return std::string(row.param.name); });

}  // namespace
