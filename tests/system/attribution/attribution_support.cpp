/*
 * Works out from a scripted host run which launches should have left which traces where, then
 * checks the data directory, the simulator's logs and the manifest against that. Script's builder
 * methods append the host's steps and, in the same call, the launches those steps imply, so they
 * must be called in the order the host plays them. RunHost plays the steps, and Script::Expected
 * then fills in kernel names from the host's output. CheckPlacement and CheckManifest take the
 * resulting list, gather mismatches as text and carry on where they can, and Describe joins that
 * text for a failure message.
 */
#include "tests/system/attribution/attribution_support.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <system_error>

#include "contract/data_layout.h"
#include "contract/manifest_format.h"
#include "tests/support/hosts.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;

namespace vorkel::attribution {
namespace {

const std::vector<std::string>& kCoreFiles = vorkel::test::CoreFiles();

bool IsCoreFile(const std::string& name) {
  for (const std::string& file : kCoreFiles) {
    if (file == name) {
      return true;
    }
  }
  return false;
}

// What the collector itself writes directly into the data directory besides kernel
// directories: the binary dumps and the manifest.
bool IsOwnFile(const std::string& name) {
  return layout::IsBinaryFileName(name) || name == layout::kManifestFileName;
}

// A short description of a section for the messages: its first line.
std::string Head(const std::string& section) {
  // Without a newline, find returns npos and substr takes the whole section.
  const std::string line = section.substr(0, section.find('\n'));
  return "\"" + (line.size() > 100 ? line.substr(0, 100) + "..." : line) + "\"";
}

// The exact text a launch should have left in `file`. It is built from launch.kernel, which stays
// empty until Script::Expected has filled it in, so lists taken before that match no real trace.
std::string Trace(const ExpectedLaunch& launch, const std::string& file) {
  return vorkel::standin::Trace(launch.kernel, launch.sequence,
                                vorkel::test::StreamText(launch.stream), file);
}

// Every launch's trace in every log file, to tell whose a section is.
class TraceIndex {
 public:
  explicit TraceIndex(const std::vector<ExpectedLaunch>& launches) {
    for (size_t i = 0; i < launches.size(); ++i) {
      for (const std::string& file : kCoreFiles) {
        // Ownership is decided by the full text, so a section that is cut short or has extra bytes
        // belongs to nobody. If two launches gave the same text, the later one would own it.
        owner_[Trace(launches[i], file)] = i;
      }
    }
  }
  // The launch whose trace `section` is, if any.
  std::optional<size_t> Owner(const std::string& section) const {
    const auto it = owner_.find(section);
    return it == owner_.end() ? std::nullopt : std::optional<size_t>(it->second);
  }

 private:
  std::map<std::string, size_t> owner_;
};

std::string Whose(const TraceIndex& index, const std::vector<ExpectedLaunch>& launches,
                  const std::string& content) {
  // Naming the rightful launch tells a misplaced section from a damaged one, for which only the
  // first line and the size can be shown.
  if (const auto owner = index.Owner(content)) {
    return "the section of " + launches[*owner].dir;
  }
  return Head(content) + " (" + std::to_string(content.size()) + " bytes)";
}

// A member of `object`, null when it has none (or `object` is no object).
const Json& At(const Json& object, const char* key) {
  // Static, so that the returned reference outlives the call. Because a missing member comes back
  // as a null value, lookups can be nested, as in At(At(object, a), b), without a check between
  // them.
  static const Json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Leaves `text` untouched on failure, so a caller that ignores the result keeps what it had put
// there.
bool JsonString(const Json& value, std::string* text) {
  if (!value.is_string()) {
    return false;
  }
  *text = value.get<std::string>();
  return true;
}

}  // namespace

std::string ManifestText(const std::string& text) {
  // The replace handler puts U+FFFD in place of invalid bytes, where the default handler would
  // throw. Parsing the dump again removes the quotes and escapes, which leaves the plain string a
  // reader of the manifest gets.
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

std::string ManifestStream(int index) {
  // Room enough for a 64-bit handle: "0x", 16 hex digits and the terminator take 19 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(vorkel::test::StreamHandle(index)));
  return text;
}

// The outputs are assigned only after every check has passed, so a false result leaves them as
// they were. For "add launch 12 stream 0x5 x", `at` is 3, `digits` 11, `after` 13 and `stream_end`
// 24, which gives "add", 12 and "0x5".
bool ParseTraceLine(const std::string& line, std::string* kernel, uint64_t* sequence,
                    std::string* stream) {
  static const std::string kLaunch = " launch ";
  static const std::string kStream = " stream ";
  const size_t at = line.find(kLaunch);
  if (at == std::string::npos) {
    return false;
  }
  const size_t digits = at + kLaunch.size();
  const size_t after = line.find(kStream, digits);
  // The first non-digit after " launch " must be the space that starts " stream ". This refuses
  // signs, letters and extra spaces, and `after == digits` refuses an empty number, so stoull
  // below gets digits only.
  if (after == std::string::npos || after == digits ||
      line.find_first_not_of("0123456789", digits) != after) {
    return false;
  }
  // When the stream text ends the line this is npos. The length computed from it below is then
  // still huge, and substr cuts it to the rest of the line.
  const size_t stream_end = line.find(' ', after + kStream.size());
  *kernel = line.substr(0, at);
  *sequence = std::stoull(line.substr(digits, after - digits));
  *stream = line.substr(after + kStream.size(), stream_end - after - kStream.size());
  return true;
}

// Counts in `places` how often each launch's section of each log is found, first in the kernel
// directories and then in the simulator's logs. The last loop judges the counts, so it has to run
// after both passes.
Placement CheckPlacement(const fs::path& data, const fs::path& camodel,
                         const std::vector<ExpectedLaunch>& launches) {
  Placement placement;
  auto& problems = placement.problems;
  const TraceIndex index(launches);
  std::map<std::string, size_t> by_dir;
  for (size_t i = 0; i < launches.size(); ++i) {
    // emplace keeps the first launch of a directory, so files found there are compared with that
    // one.
    if (!by_dir.emplace(launches[i].dir, i).second) {
      problems.push_back("two launches expect directory " + launches[i].dir);
    }
  }
  // Where each launch's section of each log stands: its own file (1) plus each copy in a log.
  std::map<std::pair<size_t, std::string>, size_t> places;

  // With an error code, a directory that cannot be opened gives an empty iteration instead of an
  // exception. Launches whose sections are then found nowhere are reported as lost by the last
  // loop.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(data, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && IsOwnFile(name)) {
      continue;
    }
    const auto owner = by_dir.find(name);
    // is_directory follows symbolic links, so a link to a directory has to be refused separately.
    // The same holds for regular files in the loop below.
    if (!entry.is_directory() || entry.is_symlink() || owner == by_dir.end()) {
      problems.push_back("the data directory holds " + name + ", which no launch explains");
      continue;
    }
    const ExpectedLaunch& launch = launches[owner->second];
    for (const fs::directory_entry& file : fs::directory_iterator(entry.path(), ec)) {
      const std::string log = file.path().filename().string();
      if (!file.is_regular_file() || file.is_symlink() || !IsCoreFile(log)) {
        problems.push_back(name + "/" + log + " is not a kernel log file");
        continue;
      }
      const std::string content = vorkel::test::ReadFile(file.path());
      // An empty file is allowed and adds no place, since the section may still stand in the log.
      // Whether it does is settled by the last loop.
      if (content.empty()) {
        ++placement.empty;
      } else if (content == Trace(launch, log)) {
        ++placement.written;
        ++places[{owner->second, log}];
      } else {
        // A foreign section is not counted as a place of its real owner. One misplaced section can
        // therefore give two problems: this one, and the owner's section being lost.
        problems.push_back(name + "/" + log + " holds " + Whose(index, launches, content) +
                           " in place of its own");
      }
    }
  }
  for (const std::string& log : kCoreFiles) {
    for (const std::string& section :
         vorkel::robust::SplitSections(vorkel::test::ReadFile(camodel / log))) {
      ++placement.in_logs;
      // A section still in the log counts just like one in a kernel's file, so a section that was
      // copied out but not removed from the log reaches a count of 2.
      if (const auto owner = index.Owner(section)) {
        ++places[{*owner, log}];
      } else {
        problems.push_back("log " + log + " holds " + Whose(index, launches, section) +
                           ", which is no launch's trace");
      }
    }
  }
  for (size_t i = 0; i < launches.size(); ++i) {
    for (const std::string& log : kCoreFiles) {
      // operator[] creates a zero for a pair never seen, which is the count a lost section needs.
      // A written launch must have exactly 1 and an unwritten one 0; for example, one copy in the
      // kernel's file and one in the log give 2 and are reported as doubled.
      const size_t count = places[{i, log}];
      if (launches[i].written && count == 0) {
        problems.push_back("the section of " + launches[i].dir + " in " + log +
                           " is lost: neither in its kernel's file nor in its log");
      } else if (!launches[i].written && count != 0) {
        problems.push_back("a section of " + launches[i].dir + " in " + log +
                           " stands somewhere, though the simulator never wrote it");
      } else if (count > 1) {
        problems.push_back("the section of " + launches[i].dir + " in " + log + " stands in " +
                           std::to_string(count) + " places");
      }
    }
  }
  return placement;
}

// Checks the frame of the manifest first (first object, process ids, last object), then each
// record in file order, and last what only the whole manifest can show: directories without an
// object and the totals. It uses the launches' dir, recorded and stream, but not their kernel.
ManifestFacts CheckManifest(const fs::path& data, const std::vector<ExpectedLaunch>& launches,
                            const ManifestExpectation& expectation) {
  ManifestFacts facts;
  auto& problems = facts.problems;
  std::string unreadable;
  facts.lines = vorkel::test::ManifestRecords(data, &unreadable);
  for (const std::string& problem : vorkel::test::SplitLines(unreadable)) {
    problems.push_back(problem);
  }
  // front() and back() below need at least one line.
  if (facts.lines.empty()) {
    problems.push_back("the manifest holds no line");
    return facts;
  }
  if (manifest::TypeOf(facts.lines.front()) != manifest::RecordType::kRun) {
    problems.push_back("the manifest's first object is " + facts.lines.front().dump());
  }
  // Every record names the process of the run record, so that records of processes that
  // collect into one directory at once can be told apart.
  for (const Json& object : facts.lines) {
    // The number check matters when the first object has no process id: two nulls would compare
    // equal and hide it. The loop starts with that first object, so it is covered too.
    if (At(object, manifest::key::kPid) != At(facts.lines.front(), manifest::key::kPid) ||
        !At(object, manifest::key::kPid).is_number()) {
      problems.push_back("a record without the run's process id: " + object.dump());
      // One report is enough, as a wrong id in the first object would otherwise repeat for each
      // record after it.
      break;
    }
  }
  const Json& last = facts.lines.back();
  // The order of the tests matters: the type is checked before get, which throws on a value such
  // as a string.
  if (manifest::TypeOf(last) != manifest::RecordType::kEnd ||
      At(last, manifest::key::kTrigger) != expectation.end_trigger ||
      !At(last, manifest::key::kUncollected).is_number_unsigned() ||
      At(last, manifest::key::kUncollected).get<size_t>() != expectation.uncollected) {
    problems.push_back("the manifest's last object is " + last.dump() + ", not an end by " +
                       expectation.end_trigger + " with " +
                       std::to_string(expectation.uncollected) + " uncollected");
  }

  // The launches by the directory name the manifest gives them.
  std::map<std::string, const ExpectedLaunch*> by_dir;
  for (const ExpectedLaunch& launch : launches) {
    // Names are compared in the manifest's form, because a directory name with invalid UTF-8 comes
    // back from JSON with replacement characters and would not match its raw bytes.
    by_dir[ManifestText(launch.dir)] = &launch;
  }
  std::set<std::string> directories;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(data, ec)) {
    if (entry.is_directory()) {
      directories.insert(ManifestText(entry.path().filename().string()));
    }
  }
  std::set<std::string> described;
  size_t settled = 0;
  // The index of the collection record that comes next. Kernel objects are taken to stand before
  // the collection that settled them: for kernel, kernel, collection, kernel, collection,
  // settled_in holds 0, 0 and 1.
  size_t collection = 0;
  for (const Json& object : facts.lines) {
    const std::optional<manifest::RecordType> type = manifest::TypeOf(object);
    if (type == manifest::RecordType::kCollection) {
      ++facts.collections;
      settled += At(object, manifest::key::kSettled).is_number_unsigned()
                     ? At(object, manifest::key::kSettled).get<size_t>()
                     : 0;
      const Json& logs = At(object, manifest::key::kLogs);
      size_t expected = 0;
      // Without a list, each collection is expected to leave 0 over. An index past the end of the
      // list also expects 0, and the difference in length is reported once at the end.
      if (expectation.left_over) {
        expected =
            collection < expectation.left_over->size() ? (*expectation.left_over)[collection] : 0;
      }
      if (!logs.is_array()) {
        problems.push_back("collection without logs: " + object.dump());
      }
      // When the member is missing, `logs` is null, and iterating over null runs zero times.
      for (const Json& log : logs) {
        std::string name;
        JsonString(At(log, manifest::key::kName), &name);
        // The left-over count stands twice in a collection: in the log's own entry and in a member
        // of the collection keyed by log name. Both must agree with each other and with the
        // expected number.
        const Json& named = At(At(object, manifest::key::kLeftOver), name.c_str());
        if (At(log, manifest::key::kLeftOver) != named ||
            At(log, manifest::key::kLeftOver) != expected) {
          problems.push_back("collection " + std::to_string(collection) + " left " +
                             At(log, manifest::key::kLeftOver).dump() + " (" + named.dump() +
                             ") sections over in " + "\"" + name + "\", not " +
                             std::to_string(expected));
        }
      }
      ++collection;
      continue;
    }
    if (type == manifest::RecordType::kBinary) {
      std::string file;
      // file_size returns the largest uintmax_t value on an error, so a dump that does not exist
      // fails the comparison instead of throwing.
      if (!JsonString(At(object, manifest::key::kFile), &file) ||
          !At(object, manifest::key::kSize).is_number_unsigned() ||
          fs::file_size(data / file, ec) != At(object, manifest::key::kSize).get<uint64_t>()) {
        problems.push_back("binary object without its dump: " + object.dump());
      }
      continue;
    }
    // Run and end records were checked above. A record whose type is not recognised holds no type
    // here and is passed over as well.
    if (type != manifest::RecordType::kKernel) {
      continue;
    }
    ++facts.kernels;
    std::string dir;
    if (!JsonString(At(object, manifest::key::kDir), &dir)) {
      problems.push_back("kernel object without a dir: " + object.dump());
      continue;
    }
    facts.settled_in[dir] = collection;
    // A repeated directory is reported, but the object is still compared with its launch below.
    if (!described.insert(dir).second) {
      problems.push_back("two kernel objects for " + dir);
    }
    if (directories.count(dir) == 0) {
      problems.push_back("kernel object for " + dir + ", which is no directory");
    }
    const auto expected = by_dir.find(dir);
    if (expected == by_dir.end()) {
      problems.push_back("kernel object for " + dir + ", which is no launch's directory");
      // Without a launch there is nothing to compare the remaining members with.
      continue;
    }
    const ExpectedLaunch& launch = *expected->second;
    const bool unnamed = layout::IsUnnamedDirectoryName(launch.dir);
    std::string kernel;
    // An unnamed launch must carry neither kernel nor launch number. At gives null for a member
    // that is absent, so leaving them out and writing null both pass.
    if (unnamed) {
      if (At(object, manifest::key::kStatus) != manifest::Text(manifest::LaunchStatus::kUnnamed) ||
          !At(object, manifest::key::kKernel).is_null() ||
          !At(object, manifest::key::kLaunch).is_null()) {
        problems.push_back(dir + " is unnamed, but its object says " + object.dump());
      }
    } else if (At(object, manifest::key::kStatus) !=
                   manifest::Text(manifest::LaunchStatus::kCollected) ||
               !JsonString(At(object, manifest::key::kKernel), &kernel) ||
               !At(object, manifest::key::kLaunch).is_number_unsigned() ||
               ManifestText(layout::KernelDirectoryName(layout::UniqueName(
                   kernel, At(object, manifest::key::kLaunch).get<uint32_t>()))) != dir) {
      problems.push_back("the object of " + dir +
                         " names another kernel or launch: " + object.dump());
    }
    // Compared with `recorded`, whereas CheckPlacement goes by `sequence` through Trace. Script
    // sets both to the same number, so a test where they differ has to change the list itself.
    if (At(object, manifest::key::kSequence) != launch.recorded ||
        At(object, manifest::key::kStream) != ManifestStream(launch.stream)) {
      problems.push_back("the object of " + dir + " has sequence " +
                         At(object, manifest::key::kSequence).dump() + " and stream " +
                         At(object, manifest::key::kStream).dump() + ", not " +
                         std::to_string(launch.recorded) + " and " + ManifestStream(launch.stream));
    }
    // The files the object lists are the kernel directory's, with their sizes.
    std::set<std::string> listed;
    for (const Json& file : At(object, manifest::key::kFiles)) {
      std::string name;
      if (!JsonString(At(file, manifest::key::kName), &name) ||
          !At(file, manifest::key::kBytes).is_number_unsigned()) {
        problems.push_back("a file of " + dir + " without name or bytes: " + file.dump());
        continue;
      }
      // Uses the raw launch.dir, because `dir` may contain replacement characters that do not
      // occur in the name on disk.
      const fs::path path = data / launch.dir / name;
      const uint64_t bytes = At(file, manifest::key::kBytes).get<uint64_t>();
      const std::string state = At(file, manifest::key::kState).is_string()
                                    ? At(file, manifest::key::kState).get<std::string>()
                                    : "";
      const auto is = [&](manifest::FileState s) { return state == manifest::Text(s); };
      // A dropped file must be absent and is not added to `listed`.
      if (is(manifest::FileState::kDropped)) {
        if (fs::exists(path, ec)) {
          problems.push_back(dir + "/" + name + " is dropped but stands there");
        }
        continue;
      }
      // Listed before its contents are checked, so that a file with a wrong size is not also
      // reported as missing from the object.
      listed.insert(name);
      const bool whole = At(file, manifest::key::kMarker) == true;
      // The state, the size and the marker must fit together. State written with 120 bytes, a true
      // marker and 120 bytes on disk passes; state empty passes only with 0 bytes and no true
      // marker. A written file of 0 bytes fails.
      if ((!is(manifest::FileState::kWritten) && !is(manifest::FileState::kEmpty)) ||
          !fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes ||
          is(manifest::FileState::kEmpty) != (bytes == 0) ||
          is(manifest::FileState::kWritten) != whole) {
        // For a file that is not there, file_size gives its error value, so the message shows the
        // largest uintmax_t number as the size.
        problems.push_back(dir + "/" + name + " is not as its object says: " + file.dump() + ", " +
                           std::to_string(fs::file_size(path, ec)) + " bytes there");
      }
    }
    // The reverse direction: whatever stands in the directory must be listed, so a file recorded
    // as dropped is also caught here if it exists.
    for (const fs::directory_entry& file : fs::directory_iterator(data / launch.dir, ec)) {
      if (listed.count(file.path().filename().string()) == 0) {
        problems.push_back(dir + "/" + file.path().filename().string() +
                           " is missing from its kernel object");
      }
    }
  }
  for (const std::string& dir : directories) {
    if (described.count(dir) == 0) {
      problems.push_back("directory " + dir + " has no kernel object");
    }
  }
  // Each collection states how many kernels it settled, and the sum must equal the kernel objects
  // seen. Collections of 2 and 1, for example, need 3 kernel objects.
  if (settled != facts.kernels) {
    problems.push_back("the collections settled " + std::to_string(settled) + " kernels, " +
                       std::to_string(facts.kernels) + " kernel objects stand in the manifest");
  }
  if (expectation.left_over && expectation.left_over->size() != facts.collections) {
    problems.push_back(std::to_string(facts.collections) + " collections, " +
                       std::to_string(expectation.left_over->size()) + " expected");
  }
  return facts;
}

const char* SimulatorName(Simulator simulator) {
  return simulator == Simulator::kLaunch ? "launch" : "sync";
}

// The host's word for the stream of index `stream`; a negative index is the null stream.
std::string StreamWord(int stream) {
  // Script::kDevice and Script::kNone are negative too and would turn into "null" here, so Cross
  // replaces them with their own words before calling this.
  return stream < 0 ? "null" : std::to_string(stream);
}

// Steps are kept as one flat list of words with no separator, which RunHost passes on as
// arguments. The number of words per step is therefore part of what script and host agree on.
void Script::Add(std::vector<std::string> words) {
  steps_.insert(steps_.end(), words.begin(), words.end());
}

// Foresees the collector's numbering. Named launches share one counter across all kernels, unnamed
// ones have their own, and the sequence counts both: named, unnamed, named gives launch numbers 0
// and 1, unnamed number 0, and sequences 0, 1, 2.
void Script::Launched(const std::string* kernel, int stream, size_t count) {
  // Must come before the loop, while the size is still the index of the step's first launch. After
  // 3 launches, a step of 4 is stored as (3, 4) and covers indices 3 to 6.
  launch_steps_.emplace_back(launches_.size(), count);
  for (size_t i = 0; i < count; ++i) {
    ExpectedLaunch launch;
    launch.dir = kernel != nullptr
                     ? layout::KernelDirectoryName(layout::UniqueName(*kernel, counter_++))
                     : layout::UnnamedDirectoryName(unnamed_++);
    launch.sequence = launches_.size();
    launch.recorded = launch.sequence;
    launch.stream = stream;
    // In sync mode a launch starts unwritten, and only a later call of Written changes that.
    launch.written = simulator_ == Simulator::kLaunch;
    launches_.push_back(std::move(launch));
  }
}

// Marks only launches recorded so far, so one added after a synchronisation stays unwritten until
// the next one that covers it. No stream means the device, which covers all streams.
void Script::Written(const std::optional<int>& stream) {
  for (ExpectedLaunch& launch : launches_) {
    if (!stream || launch.stream == *stream) {
      launch.written = true;
    }
  }
}

Script& Script::Func(int stub, const std::string& name) {
  stub_names_[stub] = name;
  Add({"func", std::to_string(stub), name});
  return *this;
}

Script& Script::RegisterAll(int slot, const std::string& object, std::vector<std::string> kernels) {
  // The names stay on this side, for LaunchByHandle to look up; the host is only given the slot
  // and the object.
  slot_kernels_[slot] = std::move(kernels);
  Add({"all", std::to_string(slot), object});
  return *this;
}

Script& Script::RegisterBinary(int slot, const std::string& object) {
  // Forgets names from an earlier RegisterAll on the slot, so that launches through it are
  // expected to be unnamed.
  slot_kernels_.erase(slot);
  Add({"bin", std::to_string(slot), object});
  return *this;
}

Script& Script::Launch(int stub, int stream) {
  const auto it = stub_names_.find(stub);
  // A stub that no Func call has named is expected as an unnamed launch.
  Launched(it != stub_names_.end() ? &it->second : nullptr, stream, 1);
  Add({"launch", std::to_string(stub), StreamWord(stream)});
  return *this;
}

Script& Script::LaunchNullStub(int stream) {
  Launched(nullptr, stream, 1);
  Add({"launch-null", StreamWord(stream)});
  return *this;
}

Script& Script::LaunchByHandle(int slot, uint64_t key, int stream) {
  // A kernel built for a tiling key carries the key's decimal text after its last "_".
  const std::string* kernel = nullptr;
  const auto it = slot_kernels_.find(slot);
  if (it != slot_kernels_.end()) {
    for (const std::string& name : it->second) {
      // For "add_12" the text after the last "_" is "12", which matches key 12. A name without "_"
      // is compared whole, because npos + 1 wraps to 0. The first match wins, and with none the
      // launch is expected to be unnamed.
      if (name.substr(name.rfind('_') + 1) == std::to_string(key)) {
        kernel = &name;
        break;
      }
    }
  }
  Launched(kernel, stream, 1);
  Add({"hlaunch", std::to_string(slot), std::to_string(key), StreamWord(stream)});
  return *this;
}

Script& Script::LaunchNullHandle(uint64_t key, int stream) {
  Launched(nullptr, stream, 1);
  Add({"hlaunch-null", std::to_string(key), StreamWord(stream)});
  return *this;
}

Script& Script::Race(size_t launches, int stub, int stream) {
  // Unlike Launch, this needs an earlier Func for the stub: at() throws otherwise. However many
  // launches it makes, the race is one launch step, so Expected looks for a single report line for
  // it.
  Launched(&stub_names_.at(stub), stream, launches);
  // All launches of the race count as written, which relies on the stream being synchronised after
  // the last of them.
  Written(stream);
  Add({"race", std::to_string(launches), std::to_string(stub), StreamWord(stream)});
  return *this;
}

Script& Script::Sync(int stream) {
  Written(stream);
  Add({"sync", StreamWord(stream)});
  return *this;
}

Script& Script::SyncDevice() {
  Written(std::nullopt);
  Add({"devsync"});
  return *this;
}

// The calls follow the order in which things must happen: launch on `other`, synchronise it,
// launch on `awaited`, and only then the end of the first synchronisation. The sequence numbers
// and written flags depend on this order. It adds two launch steps, or one when `other` is kNone.
Script& Script::Cross(int synced, int stub, int other, int awaited) {
  if (other != kNone) {
    Launched(&stub_names_.at(stub), other, 1);
    Written(other);
  }
  Launched(&stub_names_.at(stub), awaited, 1);
  // Comes after the launch on `awaited`, so synchronising the device covers that launch too. With
  // a single stream, it stays unwritten in sync mode unless `awaited` is that same stream.
  Written(synced == kDevice ? std::nullopt : std::optional<int>(synced));
  const std::string synced_word = synced == kDevice ? "device" : StreamWord(synced);
  Add({"cross", synced_word, std::to_string(stub), other == kNone ? "none" : StreamWord(other),
       StreamWord(awaited)});
  // Collects one "synced:awaited" pair per Cross, separated by commas, such as "device:A,B:C"
  // after two calls, where A, B and C are stream texts. The host run needs env() along with
  // steps() for these waits to take effect.
  std::string& awaits = env_["STANDIN_SYNC_AWAITS"];
  awaits += (awaits.empty() ? "" : ",") +
            (synced == kDevice ? std::string("device") : vorkel::test::StreamText(synced)) + ":" +
            vorkel::test::StreamText(awaited);
  return *this;
}

Script& Script::Rename(const std::string& from, const std::string& to) {
  // Only the host's steps change; the launches recorded so far, and the names expected for later
  // ones, stay as they are.
  Add({"rename", from, to});
  return *this;
}

Script& Script::Usr1() {
  Add({"usr1"});
  return *this;
}

// Pairs the host's report lines with the launch steps purely by order, so both must have the same
// number. `problem` must not be null, as it is written on a mismatch.
std::vector<ExpectedLaunch> Script::Expected(const vorkel::test::ChildResult& result,
                                             std::string* problem) const {
  static const std::string kKernel = " kernel ";
  std::vector<std::string> kernels;
  for (const std::string& line : vorkel::test::SplitLines(result.out)) {
    const size_t at = line.find(kKernel);
    // Counts a line only if " -> 0 " stands before " kernel ". If it is absent, find gives npos,
    // which is never below `at`. From "launch 3 -> 0 kernel add" the name is "add", everything up
    // to the end of the line.
    if (at != std::string::npos && line.find(" -> 0 ") < at) {
      kernels.push_back(line.substr(at + kKernel.size()));
    }
  }
  if (kernels.size() != launch_steps_.size()) {
    *problem = "the host reported " + std::to_string(kernels.size()) + " accepted launch steps, " +
               "the script has " + std::to_string(launch_steps_.size()) + ":\n" + result.out;
    return {};
  }
  // A copy, since the method is const: the script keeps its launches without kernel names and can
  // be matched against another run.
  std::vector<ExpectedLaunch> launches = launches_;
  for (size_t step = 0; step < launch_steps_.size(); ++step) {
    const auto [first, count] = launch_steps_[step];
    // The host reports one kernel per step, so all launches of a race get the same name.
    for (size_t i = first; i < first + count; ++i) {
      launches[i].kernel = kernels[step];
    }
  }
  return launches;
}

vorkel::test::ChildResult RunHost(const std::vector<std::string>& steps,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& cwd) {
  vorkel::test::ChildOptions options;
  // The program comes first in argv, and the steps follow in script order.
  options.argv.push_back(VORKEL_TEST_ATTRIBUTION_HOST);
  options.argv.insert(options.argv.end(), steps.begin(), steps.end());
  options.env = env;
  options.cwd = cwd;
  options.timeout_seconds = 120;
  return vorkel::test::RunChild(options);
}

std::string Describe(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) {
    text += "  " + problem + "\n";
  }
  return text;
}

}  // namespace vorkel::attribution
