// Test support: runs a host program as a real child process with the collector preloaded and
// a chosen environment, and returns what it did, with the collector's diagnostic lines parsed.
#ifndef VORKEL_TESTS_SUPPORT_CHILD_H_
#define VORKEL_TESTS_SUPPORT_CHILD_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorkel::test {

// Paths of what the build made.
std::string CollectorLibrary();
std::string StandinLibrary();
std::string ScenarioHost();
// Extra libraries that must come first in LD_PRELOAD (a sanitizer's runtime), or "".
std::string SanitizerPreload();

// Why a test cannot mount a private /tmp over the machine's: "" when it can. Root only, and
// not when the build (the collector, the stand-in, the hosts) lies under /tmp, which the mount
// would hide.
std::string PrivateTmpUnavailable();

// Mounts a fresh tmpfs with `options` on `where`, in a mount namespace of this process's own
// (made first, its mounts private, so that nothing reaches the machine's mounts; the children
// started afterwards share it). "" when done, else why not.
std::string MountPrivateTmpfs(const std::filesystem::path& where, const std::string& options);

// The first executable file `name` in the directories of PATH (/usr/bin:/bin when it is not
// set; an empty entry, the working directory, is not searched), or "" when there is none.
std::string OnPath(const std::string& name);

// Why a test that needs the program `name` cannot run here, for its GTEST_SKIP ("the zstd
// command is not on the path (scripts/setup.sh installs it)"), or "" when it is on the path.
// Tests skip rather than fail or install: the build and the tests install nothing.
std::string WhyNotOnPath(const std::string& name);

// One line of the diagnostic log: "[stamp][COLLECTOR_tag][unit:line] message".
struct LogLine {
  std::string stamp;
  std::string tag;
  std::string unit;
  int line = 0;
  std::string message;
};

struct ChildOptions {
  std::vector<std::string> argv;
  // Set in the child, over the parent's environment. The parent's VORKEL_*, STANDIN_*,
  // LD_PRELOAD and LD_AUDIT settings are never inherited.
  std::map<std::string, std::string> env;
  bool preload = true;
  std::string cwd;
  // Sends SIGUSR1 to the child after this many milliseconds, when set; with
  // `usr1_after_output`, counted from the moment its standard output first holds that text.
  std::optional<int> usr1_after_ms;
  std::string usr1_after_output;
  int timeout_seconds = 60;
  // Applied in the child before exec: RLIMIT_FSIZE in bytes, when set.
  std::optional<unsigned long> file_size_limit;
  bool ignore_sigxfsz = false;
};

struct ChildResult {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  // How much of `out` had been read when SIGUSR1 was sent (npos when it was not): everything
  // before it was written before the signal.
  size_t out_before_usr1 = std::string::npos;
  std::vector<LogLine> log;                  // the diagnostic lines of `err`, in order
  std::vector<std::string> other_err_lines;  // every other line of `err`

  std::vector<std::string> Messages(const std::string& tag) const;
  bool Has(const std::string& tag, const std::string& message) const;
  // True when some line of `tag` contains `fragment`.
  bool HasContaining(const std::string& tag, const std::string& fragment) const;
  std::string Describe() const;  // for failure messages
};

ChildResult RunChild(const ChildOptions& options);

// What the zstd command `zstd` decompresses `file` to, on its standard output.
ChildResult Decompress(const std::string& zstd, const std::filesystem::path& file);

// Runs the scenario host with the given commands.
ChildResult RunScenario(const std::vector<std::string>& commands,
                        const std::map<std::string, std::string>& env = {}, bool preload = true);

std::vector<LogLine> ParseLog(const std::string& text, std::vector<std::string>* others = nullptr);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh data directory and simulator log directory for one host run, removed with
// everything in them when the object goes.
class RunDirs {
 public:
  RunDirs();
  const TempDir& root() const { return root_; }
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& camodel() const { return camodel_; }
  // The collector's settings for these directories, its log level and the stand-in
  // simulator's mode.
  std::map<std::string, std::string> Env(const std::string& log_level,
                                         const std::string& simulator) const;

 private:
  TempDir root_;
  std::filesystem::path data_;
  std::filesystem::path camodel_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_CHILD_H_
