// The checks of the attribution tests: where every trace the stand-in simulator wrote ended up
// after a host program ran with the collector preloaded, and whether the manifest the
// collector wrote says the same as the data directory.
#ifndef VORKEL_TESTS_SYSTEM_ATTRIBUTION_ATTRIBUTION_SUPPORT_H_
#define VORKEL_TESTS_SYSTEM_ATTRIBUTION_ATTRIBUTION_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/read_json.h"

namespace vorkel::attribution {

using vorkel::test::Json;

// One launch that a host made: where its section belongs and how the stand-in wrote it.
struct ExpectedLaunch {
  std::string dir;        // its kernel directory, "<kernel>_<N>" or "unnamed-launch-<K>"
  std::string kernel;     // its kernel as the stand-in names it in its traces
  uint64_t sequence = 0;  // the stand-in's count of launches before it
  // The collector's count of launches recorded before it (the manifest's "sequence"): the
  // stand-in's unless launches on several streams ran at once.
  uint64_t recorded = 0;
  int stream = 0;  // the hosts' stream index; -1 for the null stream
  // False when the simulator never wrote its trace (a simulator that writes at
  // synchronisation, and a stream that was never synchronised).
  bool written = true;
};

// Where the sections went.
struct Placement {
  size_t written = 0;                 // kernel log files that hold their own launch's section
  size_t empty = 0;                   // kernel log files that are empty
  size_t in_logs = 0;                 // sections still in the simulator's logs
  std::vector<std::string> problems;  // every misplaced, lost, doubled or unknown section
};

// Every kernel log file under `data` holds exactly its own launch's section or nothing; every
// section the simulator wrote stands in exactly one place: its kernel's file or still in its
// log; nothing else stands in the data directory's kernel directories or in the logs.
Placement CheckPlacement(const std::filesystem::path& data, const std::filesystem::path& camodel,
                         const std::vector<ExpectedLaunch>& launches);

// What a row expects of the manifest beyond its consistency with the data directory.
struct ManifestExpectation {
  // Sections emptied away by each collection, in order, the same for every log; unset: none
  // in any collection.
  std::optional<std::vector<size_t>> left_over;
  std::string end_trigger = "unload";
  size_t uncollected = 0;
};

struct ManifestFacts {
  std::vector<Json> lines;
  size_t kernels = 0;
  size_t collections = 0;
  // For each kernel object's directory, the collection (counted from 0) that settled it.
  std::map<std::string, size_t> settled_in;
  std::vector<std::string> problems;
};

// Reads `<data>/launches.jsonl` back, every line strictly, and checks it against the data
// directory and the launches: a "run" object first and an "end" object last, one "kernel"
// object per kernel directory whose "dir", "kernel", "launch", "status", "sequence" and
// "stream" agree with the directory and its launch and whose files' bytes are the kernel log
// files' sizes, "collection" objects whose left-over counts are the expected ones.
ManifestFacts CheckManifest(const std::filesystem::path& data,
                            const std::vector<ExpectedLaunch>& launches,
                            const ManifestExpectation& expectation);

// `text` as the manifest writes it: bytes that are not UTF-8 become U+FFFD.
std::string ManifestText(const std::string& text);

// The manifest's text of stream `index`, "0x…".
std::string ManifestStream(int index);

// The kernel, sequence number and stream text that the stand-in's trace line `line` names;
// false when it is not such a line.
bool ParseTraceLine(const std::string& line, std::string* kernel, uint64_t* sequence,
                    std::string* stream);

// The stand-in simulator's mode: "launch" writes each launch's trace during the launch call,
// "sync" writes a stream's traces when the stream (or the device) is synchronised.
enum class Simulator { kLaunch, kSync };
const char* SimulatorName(Simulator simulator);

// What a host plays, as data: the host's steps, and what they make of the runtime, the
// simulator and the collector, so that the checks follow from the script itself. A launch
// the collector can name takes the next launch number; one it cannot takes the next unnamed
// directory; every accepted launch takes the stand-in's next sequence number. Streams are the
// hosts' stream indices, -1 for the null stream.
class Script {
 public:
  explicit Script(Simulator simulator) : simulator_(simulator) {}

  Script& Func(int stub, const std::string& name);
  // Registers `object`, whose kernels are `kernels`, so that the collector learns their names.
  Script& RegisterAll(int slot, const std::string& object, std::vector<std::string> kernels);
  // Registers `object` under a handle whose kernels the collector never learns.
  Script& RegisterBinary(int slot, const std::string& object);
  Script& Launch(int stub, int stream);
  Script& LaunchNullStub(int stream);
  Script& LaunchByHandle(int slot, uint64_t key, int stream);
  Script& LaunchNullHandle(uint64_t key, int stream);
  // `launches` launches of `stub` on `stream` on one thread while another synchronises it.
  Script& Race(size_t launches, int stub, int stream);
  Script& Sync(int stream);
  Script& SyncDevice();
  // One thread synchronises `synced` (kDevice: the device), whose work waits for a launch on
  // `awaited`; meanwhile another thread launches `stub` on `other` and synchronises it (none
  // for kNone), then launches `stub` on `awaited`, which lets the first synchronisation end.
  static constexpr int kDevice = -100;
  static constexpr int kNone = -101;
  Script& Cross(int synced, int stub, int other, int awaited);
  Script& Rename(const std::string& from, const std::string& to);
  Script& Usr1();

  const std::vector<std::string>& steps() const { return steps_; }
  // Settings of the stand-in that the steps need.
  const std::map<std::string, std::string>& env() const { return env_; }
  size_t launches() const { return launches_.size(); }
  // The launches, each with the kernel the stand-in named it after, which the host reports
  // for every launch step; empty, and `problem` set, when the report does not fit the script.
  std::vector<ExpectedLaunch> Expected(const vorkel::test::ChildResult& result,
                                       std::string* problem) const;

 private:
  void Add(std::vector<std::string> words);
  // Records `count` launches of one step on `stream`, named `kernel` or (null) unnamed.
  void Launched(const std::string* kernel, int stream, size_t count);
  void Written(const std::optional<int>& stream);

  Simulator simulator_;
  std::vector<std::string> steps_;
  std::map<std::string, std::string> env_;
  std::map<int, std::string> stub_names_;
  std::map<int, std::vector<std::string>> slot_kernels_;
  std::vector<ExpectedLaunch> launches_;
  // For each launch step, its first launch and how many it made.
  std::vector<std::pair<size_t, size_t>> launch_steps_;
  uint32_t counter_ = 0;
  uint64_t unnamed_ = 0;
};

// The host program of these tests, run with the collector preloaded, in `cwd`.
vorkel::test::ChildResult RunHost(const std::vector<std::string>& steps,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& cwd);

// The problems, one per line, for failure messages.
std::string Describe(const std::vector<std::string>& problems);

}  // namespace vorkel::attribution

#endif  // VORKEL_TESTS_SYSTEM_ATTRIBUTION_ATTRIBUTION_SUPPORT_H_
