// What the launcher's tests share: running vorkel-collect as a real process (also on a
// pseudo-terminal), reading its summary back, and a data directory of each test's own.
#ifndef VORKEL_TESTS_SYSTEM_LAUNCHER_LAUNCHER_RUN_H_
#define VORKEL_TESTS_SYSTEM_LAUNCHER_LAUNCHER_RUN_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "launcher/guard.h"
#include "tests/support/child.h"
#include "tests/support/hosts.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"

namespace vorkel::test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline const std::string kLauncher = VORKEL_TEST_LAUNCHER;
inline const std::string kProbe = VORKEL_TEST_PROBE;
inline const std::string kUserPreload = VORKEL_TEST_USER_PRELOAD;
inline const std::string kDemo = VORKEL_TEST_DEMO;
inline const std::string kDemoKernels = VORKEL_TEST_DEMO_KERNELS;
inline const std::string kSummaryHead = "vorkel-collect: summary of ";
inline const Args& kCoreFiles = vorkel::test::CoreFiles();
// The scenario host's commands that register the demo's device binary and the stub 0 under
// the kernel name "alpha", which the runs of the tests then launch.
inline const Args kAlpha = {"bin", "0", kDemoKernels, "func", "0", "alpha"};

inline std::string SummaryText(const ChildResult& r) {
  const size_t at = r.err.find(kSummaryHead);
  return at == std::string::npos ? "" : r.err.substr(at);
}

// The lines that the program printed as "NAME=value" or "NAME word".
inline std::map<std::string, std::string> Reported(const std::string& out) {
  std::map<std::string, std::string> values;
  for (const std::string& line : SplitLines(out)) {
    const size_t split = line.find_first_of("= ");
    values[line.substr(0, split)] = split == std::string::npos ? "" : line.substr(split + 1);
  }
  return values;
}

inline const Json* FindWarning(const Json& summary, const std::string& kind) {
  for (const Json& w : summary.at("warnings")) {
    if (Text(w.at("kind")) == kind) {
      return &w;
    }
  }
  return nullptr;
}

inline std::vector<std::string> Texts(const Json& array) {
  std::vector<std::string> texts;
  for (const Json& item : array) {
    texts.push_back(Text(item));
  }
  return texts;
}

// A data directory and a simulator log directory of their own for each test.
class LauncherRun : public ::testing::Test {
 protected:
  LauncherRun() { fs::create_directories(camodel_); }

  // Runs `program` through the launcher with this test's directories and a JSON summary. The
  // JSON of an earlier run is taken away first: an output that exists is refused, and what is
  // read afterwards is this run's alone.
  ChildResult Run(const Args& program, const Args& options = {},
                  const std::map<std::string, std::string>& env = {}, ChildOptions child = {}) {
    fs::remove(json_);
    Args args = {"--data-path",     data_.string(), "--camodel-log",
                 camodel_.string(), "--json",       json_.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return RunLauncher(args, env, child);
  }
  ChildResult Scenario(const Args& commands, const std::map<std::string, std::string>& env = {},
                       ChildOptions child = {}, const Args& options = {}) {
    Args program = {ScenarioHost()};
    program.insert(program.end(), commands.begin(), commands.end());
    return Run(program, options, env, child);
  }

  Json Summary() const { return Summary(json_); }
  static Json Summary(const fs::path& file) {
    std::string error;
    const std::optional<Json> json = ParseJson(ReadFile(file), &error);
    if (!json) {
      ADD_FAILURE() << "the JSON summary does not parse: " << error << "\n" << ReadFile(file);
      return Json();
    }
    return *json;
  }

  // The JSON's binaries and kernels are exactly what the data directory holds.
  void ExpectJsonMatchesTree(const Json& summary) const {
    std::map<std::string, uint64_t> binaries;
    std::map<std::string, std::map<std::string, uint64_t>> kernels;
    for (const fs::directory_entry& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      if (name == layout::kManifestFileName || name == layout::kLockFileName) {
        continue;
      }
      if (e.is_directory()) {
        for (const fs::directory_entry& f : fs::directory_iterator(e.path())) {
          kernels[name][f.path().filename().string()] = f.file_size();
        }
      } else {
        binaries[name] = e.file_size();
      }
    }
    std::map<std::string, uint64_t> json_binaries;
    for (const Json& b : summary.at("binaries")) {
      json_binaries[Text(b.at("name"))] = Unsigned(b.at("size"));
    }
    EXPECT_EQ(json_binaries, binaries);
    std::map<std::string, std::map<std::string, uint64_t>> json_kernels;
    for (const Json& k : summary.at("kernels")) {
      uint64_t total = 0;
      for (const Json& f : k.at("files")) {
        // On disk a file takes its stored size: less than its trace's when compressed.
        json_kernels[Text(k.at("directory"))][Text(f.at("name"))] = Unsigned(f.at("stored"));
        total += Unsigned(f.at("size"));
      }
      EXPECT_EQ(Unsigned(k.at("size")), total);
      if (k.at("unnamed").get<bool>()) {
        EXPECT_TRUE(layout::IsUnnamedDirectoryName(Text(k.at("directory"))));
        EXPECT_TRUE(k.at("kernel").is_null() && k.at("counter").is_null());
      } else {
        EXPECT_EQ(Text(k.at("directory")),
                  Text(k.at("kernel")) + "_" + std::to_string(Unsigned(k.at("counter"))));
      }
    }
    EXPECT_EQ(json_kernels, kernels);
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path camodel_ = dir_ / "camodel";
  fs::path json_ = dir_ / "summary.json";
};

// A pseudo-terminal for a launcher to run on: `master` is the test's side (-1 when there is
// none, after a failure), `slave` the name of the launcher's side.
struct Terminal {
  int master = -1;
  std::string slave;
};

inline Terminal OpenTerminal() {
  Terminal t;
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    if (t.master >= 0) {
      close(t.master);
    }
    t.master = -1;
    return t;
  }
  t.slave = ptsname(t.master);
  return t;
}

// The launcher's command line for execv; `text` holds the strings and must outlive it.
inline std::vector<char*> LauncherArgv(const Args& args, std::vector<std::string>* text) {
  *text = {kLauncher};
  text->insert(text->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : *text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// In a forked child: the terminal `slave` becomes standard input, output and error (and the
// controlling terminal of a session the child leads). Ends the child when it cannot be opened.
inline void UseTerminal(const std::string& slave) {
  const int tty = open(slave.c_str(), O_RDWR);
  if (tty < 0) {
    _exit(120);
  }
  dup2(tty, 0);
  dup2(tty, 1);
  dup2(tty, 2);
}

// In a forked child: becomes the launcher, with the signals a shell leaves a command and only
// a sanitizer's runtime preloaded (the launcher preloads the collector into its program).
[[noreturn]] inline void ExecLauncher(std::vector<char*>& argv) {
  unsetenv("LD_PRELOAD");
  if (!SanitizerPreload().empty()) {
    setenv("LD_PRELOAD", SanitizerPreload().c_str(), 1);
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  execv(argv[0], argv.data());
  _exit(127);
}

// Reads what the terminal shows until every process on it has gone, or `rounds` tenths of a
// second pass without output; `shown` is called with all shown so far after each read.
inline std::string ReadTerminal(int master, int rounds,
                                const std::function<void(const std::string&)>& shown) {
  std::string text;
  for (int waited = 0; waited < rounds;) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 100) == 0) {
      ++waited;
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;  // every process on the terminal has gone
    }
    text.append(buffer, static_cast<size_t>(n));
    shown(text);
  }
  return text;
}

// Runs the launcher as the leader of a new session on a pseudo-terminal, as a shell runs a
// command in the foreground; types `keys` once the output holds `after`. Returns everything
// the terminal showed and sets `status` to the launcher's wait status.
inline std::string RunOnTerminal(const Args& args, const std::string& after,
                                 const std::string& keys, int* status,
                                 const std::string& cwd = "") {
  const Terminal terminal = OpenTerminal();
  if (terminal.master < 0) {
    return "";
  }
  // A working directory of its own: the simulator log directory defaults to it, and a log
  // directory belongs to one run at a time.
  const TempDir scratch;
  const std::string where = cwd.empty() ? scratch.str() : cwd;
  std::vector<std::string> text;
  std::vector<char*> argv = LauncherArgv(args, &text);
  const pid_t pid = fork();
  if (pid == 0) {
    // The terminal becomes the controlling terminal of the new session, whose one process
    // group is in the foreground: a typed Ctrl-C reaches the launcher and the program.
    setsid();
    if (chdir(where.c_str()) != 0) {
      _exit(121);
    }
    UseTerminal(terminal.slave);
    ExecLauncher(argv);
  }
  bool typed = false;
  const std::string shown = ReadTerminal(terminal.master, 600, [&](const std::string& so_far) {
    if (!typed && so_far.find(after) != std::string::npos) {
      typed = write(terminal.master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
  });
  close(terminal.master);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return shown;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SYSTEM_LAUNCHER_LAUNCHER_RUN_H_
