/*
 * Renders the summary of one run, as text for a reader and as JSON for programs. FormatText and
 * FormatJson each build the whole output as a string from the Summary and leave writing it to the
 * caller. The text shortens long warning lists and only counts the uncollected logs and the
 * binaries of earlier runs; the JSON gives the lists in full and adds the earlier kernels.
 */
#include "launcher/format.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace vorkel::launcher {

namespace {

// Beyond this many names a warning's list is cut short in the text; the JSON has them all.
constexpr size_t kItemsShown = 20;

std::string Bytes(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Widths count bytes, not columns on the screen. Text that is already too wide is returned whole,
// so a column may shift but nothing is cut.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string RightAligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A nonzero signal takes precedence, and the exit code is then not mentioned. With an empty argv
// the sentence starts with "the program".
std::string Outcome(const ProgramOutcome& p) {
  std::string program = p.argv.empty() ? "the program" : p.argv.front();
  if (p.signal != 0) {
    // strsignal may return null on some systems; the number then stands alone.
    const char* name = strsignal(p.signal);
    return program + " was ended by signal " + std::to_string(p.signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return program + " exited with status " + std::to_string(p.exit_code);
}

// The longest name in bytes, or zero for an empty list.
size_t NameWidth(const std::vector<FileEntry>& files) {
  size_t width = 0;
  for (const FileEntry& f : files) {
    width = std::max(width, f.name.size());
  }
  return width;
}

void AppendFiles(std::string& out, const std::vector<FileEntry>& files, const char* indent) {
  const size_t width = NameWidth(files);
  for (const FileEntry& f : files) {
    // Fourteen characters hold a size of up to eight digits with its unit, such as "12345678
    // bytes"; a longer one pushes past the column.
    out += indent + Padded(f.name, width) + "  " + RightAligned(Bytes(f.size), 14) + "\n";
  }
}

void AppendKernels(std::string& out, const std::vector<KernelDirectory>& kernels) {
  out += "  kernels: " + std::to_string(kernels.size()) + " collected, in launch order\n";
  size_t width = 0;
  // The width is found in a pass of its own, because it must be known before the first line is
  // written.
  for (const KernelDirectory& k : kernels) {
    width = std::max(width, k.directory.size());
  }
  for (const KernelDirectory& k : kernels) {
    out += "    " + Padded(k.directory, width) + "  " + std::to_string(k.files.size()) +
           (k.files.size() == 1 ? " log file, " : " log files, ") + Bytes(k.size) +
           (k.Empty() ? "  (empty)" : "") + "\n";
    AppendFiles(out, k.files, "      ");
  }
}

// Says "none" explicitly, so that a reader can tell a run without warnings from a report that
// lacks the section.
void AppendWarnings(std::string& out, const std::vector<Warning>& warnings) {
  if (warnings.empty()) {
    out += "  warnings: none\n";
    return;
  }
  out += "  warnings: " + std::to_string(warnings.size()) + "\n";
  for (const Warning& w : warnings) {
    out += "    warning: " + w.message + (w.items.empty() ? "\n" : ":\n");
    for (size_t i = 0; i < w.items.size() && i < kItemsShown; ++i) {
      out += "      " + w.items[i] + "\n";
    }
    // With 25 items, 20 are listed and the line says "... and 5 more"; with exactly 20 there is no
    // such line.
    if (w.items.size() > kItemsShown) {
      out += "      ... and " + std::to_string(w.items.size() - kItemsShown) +
             " more (all of them in the JSON summary)\n";
    }
  }
}

using Json = nlohmann::ordered_json;  // keeps the keys in the order they are written

Json JsonFiles(const std::vector<FileEntry>& files) {
  // An explicit array, so that no files are written as [] and not as null.
  Json array = Json::array();
  for (const FileEntry& f : files) {
    array.push_back({{"name", f.name}, {"size", f.size}});
  }
  return array;
}

Json JsonKernels(const std::vector<KernelDirectory>& kernels) {
  Json array = Json::array();
  for (const KernelDirectory& k : kernels) {
    array.push_back({{"directory", k.directory},
                     {"kernel", k.kernel},
                     {"counter", k.counter},
                     {"size", k.size},
                     {"empty", k.Empty()},
                     {"unterminated", k.unterminated},
                     {"files", JsonFiles(k.files)}});
  }
  return array;
}

// Null when the summary has no program outcome. Otherwise exactly one of exit_code and signal is
// null, so a reader need not know which of them to ignore.
Json JsonProgram(const std::optional<ProgramOutcome>& program) {
  if (!program) {
    return nullptr;
  }
  const bool signalled = program->signal != 0;
  // Both branches are wrapped in Json because the conditional operator needs one common type for
  // null and a number.
  return {{"argv", program->argv},
          {"exit_code", signalled ? Json(nullptr) : Json(program->exit_code)},
          {"signal", signalled ? Json(program->signal) : Json(nullptr)},
          {"status", program->Status()}};
}

Json JsonWarnings(const std::vector<Warning>& warnings) {
  Json array = Json::array();
  for (const Warning& w : warnings) {
    array.push_back({{"kind", w.kind}, {"message", w.message}, {"items", w.items}});
  }
  return array;
}

}  // namespace

std::string FormatText(const Summary& s) {
  std::string out = "vorkel-collect: summary of " + s.data_path.string() + "\n";
  if (s.program) {
    out += "  program: " + Outcome(*s.program) + "\n";
  }
  // Only adds a note: the sections below are still written, so the report keeps its shape.
  if (!s.data_path_exists) {
    out += "  the data directory does not exist\n";
  }
  out += "  device binaries: " + std::to_string(s.binaries.size()) + " dumped";
  if (s.earlier_binaries > 0) {
    out += " (and " + std::to_string(s.earlier_binaries) + " from an earlier run, not listed)";
  }
  out += "\n";
  AppendFiles(out, s.binaries, "    ");
  AppendKernels(out, s.kernels);
  // Without a simulator log path the line is left out altogether, so that "all collected" is not
  // claimed for logs that have no known place.
  if (s.camodel_log_path) {
    out += "  simulator logs in " + s.camodel_log_path->string() + ": " +
           (s.uncollected_logs.empty()
                ? std::string("all collected")
                : std::to_string(s.uncollected_logs.size()) + " still holding data") +
           "\n";
  }
  AppendWarnings(out, s.warnings);
  return out;
}

// The keys are there in every case, with null or an empty array where there is nothing to tell, so
// a reader can rely on finding them.
std::string FormatJson(const Summary& s) {
  const Json document = {
      {"version", VORKEL_VERSION},
      {"data_path", s.data_path.string()},
      {"data_path_exists", s.data_path_exists},
      {"camodel_log_path", s.camodel_log_path ? Json(s.camodel_log_path->string()) : Json()},
      {"program", JsonProgram(s.program)},
      {"binaries", JsonFiles(s.binaries)},
      {"earlier_binaries", s.earlier_binaries},
      {"kernels", JsonKernels(s.kernels)},
      {"earlier_kernels", JsonKernels(s.earlier_kernels)},
      {"uncollected_logs", JsonFiles(s.uncollected_logs)},
      {"warnings", JsonWarnings(s.warnings)},
  };
  // Invalid UTF-8 becomes U+FFFD rather than an exception; non-ASCII text stays as it is.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vorkel::launcher
