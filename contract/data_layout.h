// The collector's on-disk contract, in one place: the settings it reads, the simulator log
// files it collects and their marker line, and the names of everything it writes into the
// data directory. The collector, the launcher that reads its output back, the stand-in
// simulator and the tests all take these facts from here.
//
// Header-only and free of the library's state, so that the launcher can use it without
// linking the collector.
#ifndef VORKEL_CONTRACT_DATA_LAYOUT_H_
#define VORKEL_CONTRACT_DATA_LAYOUT_H_

#include <limits.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::layout {

// ---- Settings: environment variables, read once when the collector starts.

inline constexpr char kLogLevelVariable[] = "VORKEL_LOG_LEVEL";
inline constexpr char kDataPathVariable[] = "VORKEL_DATA_PATH";
inline constexpr char kCamodelLogVariable[] = "VORKEL_CAMODEL_LOG";

// Opt-in settings: unset, the collector does exactly what it always did.
// "launch" for a simulator that writes each launch's section during the launch call, "stream"
// (the default) for one that writes a stream's sections when the stream is synchronised.
inline constexpr char kSectionOrderVariable[] = "VORKEL_SECTION_ORDER";
// The section order that the collector tells from the logs, the launcher's default.
inline constexpr char kAutoSectionOrder[] = "auto";
// "1": the collector appends a JSON Lines record of the run to the manifest file.
inline constexpr char kManifestVariable[] = "VORKEL_MANIFEST";
// Which launches are collected: by kernel name (the first must match, the second must not;
// each a whole kernel name or "regex:" and an RE2 expression searched in the name, as
// utils/name_pattern.h reads them), then how many of the launches that pass to skip and to
// keep, counted in launch order over the whole process.
inline constexpr char kKernelFilterVariable[] = "VORKEL_KERNEL_FILTER";
inline constexpr char kKernelExcludeVariable[] = "VORKEL_KERNEL_EXCLUDE";
inline constexpr char kLaunchSkipVariable[] = "VORKEL_LAUNCH_SKIP";
inline constexpr char kLaunchCountVariable[] = "VORKEL_LAUNCH_COUNT";
// "zstd", "zstd:LEVEL" or "zstd:LEVEL:THREADS": kernel log files are written compressed, as
// "<log name>.zst".
inline constexpr char kCompressVariable[] = "VORKEL_COMPRESS";

inline constexpr char kDefaultDataPath[] = "/tmp/vorkel";
inline constexpr char kDefaultCamodelLogPath[] = ".";

// The value of a path setting: the variable's text, or `fallback` when it is unset or empty.
// An empty directory name can serve neither the dump nor the collection, and the default is
// what a user who cleared the variable expects.
inline const char* PathSetting(const char* value, const char* fallback) {
  return value != nullptr && *value != '\0' ? value : fallback;
}
inline const char* PathSettingFromEnvironment(const char* variable, const char* fallback) {
  return PathSetting(std::getenv(variable), fallback);
}

// A whole decimal number of type T and nothing else: a minus sign first only when `negative`
// allows it, then digits to the end (from_chars alone would stop early, and strtol would also
// take blanks and a plus sign).
template <typename T>
std::optional<T> ParseDecimal(std::string_view text, bool negative) {
  const size_t digits = negative && !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text[digits] < '0' || text[digits] > '9') {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The value of VORKEL_LAUNCH_SKIP or VORKEL_LAUNCH_COUNT: decimal digits only, within 64 bits.
// The launcher checks its options with the same reading the collector applies to the variables.
inline std::optional<uint64_t> ParseLaunchCount(std::string_view text) {
  return ParseDecimal<uint64_t>(text, false);
}

// The parts of a VORKEL_COMPRESS value, "zstd", "zstd:LEVEL" or "zstd:LEVEL:THREADS": the level
// may be negative (zstd has negative levels), the threads may not. Whether this libzstd has
// that level is for the caller to ask of it.
struct CompressSetting {
  std::optional<int> level;
  std::optional<int> threads;
};

inline std::optional<CompressSetting> ParseCompressSetting(std::string_view text) {
  constexpr std::string_view kName = "zstd";
  if (text.substr(0, kName.size()) != kName) {
    return std::nullopt;
  }
  text.remove_prefix(kName.size());
  CompressSetting setting;
  if (text.empty()) {
    return setting;
  }
  if (text[0] != ':') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  const size_t colon = text.find(':');
  setting.level = ParseDecimal<int>(text.substr(0, colon), true);
  if (!setting.level) {
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    setting.threads = ParseDecimal<int>(text.substr(colon + 1), false);
    if (!setting.threads) {
      return std::nullopt;
    }
  }
  return setting;
}

// ---- Simulator log files: directly in the camodel log directory, one per core and kind.

inline constexpr std::string_view kLogPrefix = "core";
// The kinds of per-core log file. None of the texts contains another.
inline constexpr std::string_view kLogKinds[] = {"instr_log.dump", "instr_popped_log.dump",
                                                 "ccu_log.dump", "icache_log.dump"};

// True when `name` (the last component of a directory entry's path) names a simulator log
// file: it begins with "core" and contains one of the kinds anywhere. Case-sensitive.
inline bool IsSimulatorLog(std::string_view name) {
  if (name.substr(0, kLogPrefix.size()) != kLogPrefix) {
    return false;
  }
  for (const std::string_view kind : kLogKinds) {
    if (name.find(kind) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The log file the simulator writes for `kind` on core `core`: "core<core>_<kind>".
inline std::string SimulatorLogName(unsigned core, std::string_view kind) {
  std::string name(kLogPrefix);
  name += std::to_string(core);
  name += '_';
  name += kind;
  return name;
}

// A line holding this anywhere ends its kernel's section of a log and belongs to it.
inline constexpr std::string_view kMarker = "+++++";

// A kernel log file written compressed (VORKEL_COMPRESS) carries the log's name with this
// suffix: one zstd frame holding the section.
inline constexpr std::string_view kCompressedSuffix = ".zst";

// The name of a kernel log file in a kernel directory: a simulator log's, or that with the
// compressed suffix.
inline bool IsKernelLogFileName(std::string_view name) {
  if (name.size() > kCompressedSuffix.size() &&
      name.substr(name.size() - kCompressedSuffix.size()) == kCompressedSuffix) {
    name.remove_suffix(kCompressedSuffix.size());
  }
  return IsSimulatorLog(name);
}

// ---- Device binary dumps: "object_<N>.o" directly in the data directory.

inline constexpr std::string_view kBinaryPrefix = "object_";
inline constexpr std::string_view kBinarySuffix = ".o";

inline std::string BinaryFileName(uint64_t number) {
  std::string name(kBinaryPrefix);
  name += std::to_string(number);
  name += kBinarySuffix;
  return name;
}

// True for "object_" + decimal digits + ".o".
inline bool IsBinaryFileName(std::string_view name) {
  if (name.size() <= kBinaryPrefix.size() + kBinarySuffix.size() ||
      name.substr(0, kBinaryPrefix.size()) != kBinaryPrefix ||
      name.substr(name.size() - kBinarySuffix.size()) != kBinarySuffix) {
    return false;
  }
  const std::string_view number =
      name.substr(kBinaryPrefix.size(), name.size() - kBinaryPrefix.size() - kBinarySuffix.size());
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// ---- The manifest: JSON Lines, one object per line, directly in the data directory.

// Its records, keys and words: contract/manifest_format.h.
inline constexpr char kManifestFileName[] = "launches.jsonl";

// ---- The launcher's lock: the file in the data directory that a launcher holds (flock) while
// its program runs. It stays there after the run: removing it would let two launchers lock two
// different files of one name.
inline constexpr char kLockFileName[] = ".vorkel-collect.lock";

// ---- Launches: every named launch has a unique name, "<kernel>_<N>", where N is the
// process-wide launch counter when it was recorded; its kernel directory carries that name.

inline std::string UniqueName(std::string_view kernel, uint32_t number) {
  char digits[10];
  char* const digits_end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  std::string unique_name;
  unique_name.reserve(kernel.size() + 1 + static_cast<size_t>(digits_end - digits));
  unique_name.append(kernel).append(1, '_').append(digits, digits_end);
  return unique_name;
}

// Splits a unique name (or a kernel directory's name) at its last "_" into the kernel name and
// the launch number after it; false unless that number is decimal digits only. The kernel name
// may be empty: a kernel may be called "" (its directory is "_<N>").
inline bool ParseUniqueName(std::string_view name, std::string* kernel, uint64_t* number) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string_view::npos || underscore + 1 == name.size()) {
    return false;
  }
  const char* first = name.data() + underscore + 1;
  const char* last = name.data() + name.size();
  // Digits only: from_chars would also take a sign.
  if (*first < '0' || *first > '9') {
    return false;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) {
    return false;
  }
  *kernel = std::string(name.substr(0, underscore));
  *number = value;
  return true;
}

// The name of a kernel's directory directly in the data directory. Kernel names come from the
// application and from device binaries, so every "/" (and NUL) becomes "_"; a name that would
// not name a directory of its own ("", ".", "..") becomes one "_" per character, at least one.
// A name longer than a file name may be keeps its last "_" and what follows (the launch
// number) and loses enough of the kernel name before it. Unique names always end in "_" and
// digits, so none of these mappings can meet another kernel's directory.
inline std::string KernelDirectoryName(const std::string& unique_name) {
  if (unique_name.empty()) {
    return "_";
  }
  if (unique_name == "." || unique_name == "..") {
    return std::string(unique_name.size(), '_');
  }
  std::string name = unique_name;
  for (char& c : name) {
    if (c == '/' || c == '\0') {
      c = '_';
    }
  }
  // A directory of a longer name cannot be made at all. The launch number after the last "_"
  // is what keeps the name unique, so the kernel name before it gives way.
  if (name.size() > NAME_MAX) {
    const size_t underscore = name.rfind('_');
    const size_t tail = underscore == std::string::npos ? 0 : name.size() - underscore;
    if (tail >= NAME_MAX) {
      name.resize(NAME_MAX);
    } else {
      name.erase(NAME_MAX - tail, name.size() - NAME_MAX);
    }
  }
  return name;
}

// A launch that the collector could not name (its stub or binary handle was never registered,
// or no kernel of the binary matches its tiling key) still ran on the simulator, so its
// section is kept too, in "unnamed-launch-<K>" for the K-th such launch of the process. The
// name does not end in "_" and digits, so no kernel's directory can ever take it.
inline constexpr std::string_view kUnnamedDirectoryPrefix = "unnamed-launch-";

inline std::string UnnamedDirectoryName(uint64_t ordinal) {
  std::string name(kUnnamedDirectoryPrefix);
  name += std::to_string(ordinal);
  return name;
}

inline bool IsUnnamedDirectoryName(std::string_view name) {
  if (name.size() <= kUnnamedDirectoryPrefix.size() ||
      name.substr(0, kUnnamedDirectoryPrefix.size()) != kUnnamedDirectoryPrefix) {
    return false;
  }
  return name.substr(kUnnamedDirectoryPrefix.size()).find_first_not_of("0123456789") ==
         std::string_view::npos;
}

// A kernel directory is written only by the process that made it. When a launch's directory
// name is already taken by a directory this process did not make (an earlier run's, or another
// process's collecting into the same data directory), its files go to a directory of the same
// name with the process id added, "<directory>.pid<P>", and when that is taken too (a process
// id used again), "<directory>.pid<P>-<n>" for n = 1, 2, ... After the last "_" such a name
// holds ".pid", so it is never a named launch's directory, nor an unnamed launch's; it is cut,
// where it would be longer than a file name may be, in the kernel name before the launch
// number, as KernelDirectoryName cuts.
inline constexpr std::string_view kDisplacedMark = ".pid";

inline std::string DisplacedDirectoryName(std::string_view directory, uint64_t pid,
                                          unsigned attempt) {
  std::string suffix(kDisplacedMark);
  suffix += std::to_string(pid);
  if (attempt > 0) {
    suffix += '-';
    suffix += std::to_string(attempt);
  }
  std::string name(directory);
  if (name.size() + suffix.size() > NAME_MAX) {
    const size_t underscore = name.rfind('_');
    const size_t excess = name.size() + suffix.size() - NAME_MAX;
    if (underscore == std::string::npos || underscore < excess) {
      name.resize(NAME_MAX > suffix.size() ? NAME_MAX - suffix.size() : 0);
    } else {
      name.erase(underscore - excess, excess);
    }
  }
  return name + suffix;
}

// Splits a displaced directory's name into the directory it stands in for and the process id
// (and `attempt`, 0 without "-<n>"); false for any other name.
inline bool ParseDisplacedDirectoryName(std::string_view name, std::string* directory,
                                        uint64_t* pid, unsigned* attempt = nullptr) {
  const size_t mark = name.rfind(kDisplacedMark);
  if (mark == std::string_view::npos || mark == 0) {
    return false;
  }
  std::string_view rest = name.substr(mark + kDisplacedMark.size());
  const size_t dash = rest.find('-');
  const std::optional<uint64_t> number = ParseDecimal<uint64_t>(rest.substr(0, dash), false);
  std::optional<unsigned> nth = 0u;
  if (dash != std::string_view::npos) {
    nth = ParseDecimal<unsigned>(rest.substr(dash + 1), false);
  }
  if (!number || !nth) {
    return false;
  }
  *directory = std::string(name.substr(0, mark));
  *pid = *number;
  if (attempt != nullptr) {
    *attempt = *nth;
  }
  return true;
}

// A kernel directory's name: a named launch's ("<kernel>_<N>") or an unnamed launch's, or one
// displaced from either.
inline bool IsKernelDirectoryName(std::string_view name) {
  std::string kernel;
  uint64_t number = 0;
  std::string base;
  if (ParseDisplacedDirectoryName(name, &base, &number)) {
    name = base;
  }
  return ParseUniqueName(name, &kernel, &number) || IsUnnamedDirectoryName(name);
}

}  // namespace vorkel::layout

#endif  // VORKEL_CONTRACT_DATA_LAYOUT_H_
