// The unit that each source file of the library belongs to, as its diagnostic lines and its
// failed checks name it ("<unit>.cpp").
//
// The library has more files than units: the collection, the split, the compression and the
// manifest are the work of sim_collector, the selection of kernels that of collector, and so
// on, each in files of their own. A parser of the diagnostic log knows the units, not the
// files, so a line must name the same unit wherever its code lives and whenever it moves.
// This table is the one place that says which unit a file belongs to. A file that writes a
// line or checks a precondition without being listed here does not compile, and neither
// does a tagged line from a unit that writes none (the ELF reader reports malformed input by
// its results; sim_init writes only its unload line, which has no prefix).
#ifndef VORKEL_BASE_SOURCE_UNIT_H_
#define VORKEL_BASE_SOURCE_UNIT_H_

namespace vorkel::detail {

enum class Unit { kNone, kSimRuntime, kSimInit, kSimCollector, kCollector, kElf, kUtils };

// The name under which a unit appears in a line: its own source file's name.
constexpr const char* UnitFileName(Unit unit) {
  switch (unit) {
    case Unit::kSimRuntime:
      return "sim_runtime.cpp";
    case Unit::kSimInit:
      return "sim_init.cpp";
    case Unit::kSimCollector:
      return "sim_collector.cpp";
    case Unit::kCollector:
      return "collector.cpp";
    case Unit::kElf:
      return "elf.cpp";
    case Unit::kUtils:
      return "utils.cpp";
    case Unit::kNone:
      break;
  }
  return "";
}

// The units whose lines carry the log's prefix: the four that its parsers know.
constexpr bool WritesTaggedLines(Unit unit) {
  return unit == Unit::kSimRuntime || unit == Unit::kSimCollector || unit == Unit::kCollector ||
         unit == Unit::kUtils;
}

struct SourceFile {
  const char* path;  // below the project's root
  Unit unit;
};

inline constexpr SourceFile kSourceFiles[] = {
    {"runtime/sim_runtime.cpp", Unit::kSimRuntime},
    {"runtime/real_function.cpp", Unit::kSimRuntime},
    {"runtime/loaded_symbols.cpp", Unit::kSimRuntime},
    {"runtime/sim_audit.cpp", Unit::kSimRuntime},
    {"runtime/sim_init.cpp", Unit::kSimInit},
    {"collector/sim_collector.cpp", Unit::kSimCollector},
    {"collector/sim_collector_collections.cpp", Unit::kSimCollector},
    {"collector/launch_clock.cpp", Unit::kSimCollector},
    {"collector/lifecycle.cpp", Unit::kSimCollector},
    {"collector/descendants.cpp", Unit::kSimCollector},
    {"collector/manifest.cpp", Unit::kSimCollector},
    {"collector/relay.cpp", Unit::kSimCollector},
    {"collector/sequencer.cpp", Unit::kSimCollector},
    {"collector/process_fence.cpp", Unit::kSimCollector},
    {"collector/sole_launcher.cpp", Unit::kSimCollector},
    {"collector/gate_lock.cpp", Unit::kSimCollector},
    {"collector/window_order.cpp", Unit::kSimCollector},
    // The section engine: the collection's split of the logs, the work of sim_collector.
    {"sections/splitter.cpp", Unit::kSimCollector},
    {"sections/log_pass.cpp", Unit::kSimCollector},
    {"sections/log_stage.cpp", Unit::kSimCollector},
    {"sections/log_split.cpp", Unit::kSimCollector},
    {"sections/section_reader.cpp", Unit::kSimCollector},
    {"sections/kernel_files.cpp", Unit::kSimCollector},
    {"sections/copy_pool.cpp", Unit::kSimCollector},
    {"sections/compression.cpp", Unit::kSimCollector},
    {"sections/compression_pool.cpp", Unit::kSimCollector},
    {"collector/collector.cpp", Unit::kCollector},
    {"collector/selection.cpp", Unit::kCollector},
    {"elf/elf.cpp", Unit::kElf},
    {"elf/elf_reader.cpp", Unit::kElf},
    {"utils/utils.cpp", Unit::kUtils},
    {"utils/data_directory.cpp", Unit::kUtils},
    {"utils/log_level.cpp", Unit::kUtils},
    // The reading of the kernel selection's names and expressions, which the launcher shares.
    {"utils/name_pattern.cpp", Unit::kCollector},
};

// True when `path` is `file` or ends in "/" + `file`.
constexpr bool NamesFile(const char* path, const char* file) {
  unsigned path_length = 0;
  while (path[path_length] != '\0') {
    ++path_length;
  }
  unsigned file_length = 0;
  while (file[file_length] != '\0') {
    ++file_length;
  }
  if (file_length > path_length) {
    return false;
  }
  const unsigned start = path_length - file_length;
  if (start > 0 && path[start - 1] != '/') {
    return false;
  }
  for (unsigned i = 0; i < file_length; ++i) {
    if (path[start + i] != file[i]) {
      return false;
    }
  }
  return true;
}

// The unit of the source file at `path` (as the compiler names it), kNone when unlisted.
constexpr Unit UnitOf(const char* path) {
  for (const SourceFile& source : kSourceFiles) {
    if (NamesFile(path, source.path)) {
      return source.unit;
    }
  }
  return Unit::kNone;
}

template <Unit kUnit>
struct UnitName {
  static_assert(
      kUnit != Unit::kNone,
      "this source file belongs to no unit: list it in kSourceFiles (utils/source_unit.h)");
  static constexpr const char* value = UnitFileName(kUnit);
};

template <Unit kUnit>
struct LogUnitName {
  static_assert(kUnit == Unit::kNone || WritesTaggedLines(kUnit),
                "this unit writes no tagged lines: the log's lines name sim_runtime, "
                "sim_collector, collector or utils");
  static constexpr const char* value = UnitName<kUnit>::value;
};

}  // namespace vorkel::detail

// The unit of the file that expands the macro, as "<unit>.cpp": known while compiling.
#define VORKEL_SOURCE_UNIT (::vorkel::detail::UnitName<::vorkel::detail::UnitOf(__FILE__)>::value)
// The same for a tagged line, which only the four units of the log may write.
#define VORKEL_LOGGED_UNIT \
  (::vorkel::detail::LogUnitName<::vorkel::detail::UnitOf(__FILE__)>::value)

#endif  // VORKEL_BASE_SOURCE_UNIT_H_
