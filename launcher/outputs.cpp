/*
 * Decides whether the files a run is to produce can be written, and later writes them.
 * CheckOutputs gathers the files the options name and tests each against the run's own files, then
 * for writability, then against one another, stopping at the first problem. WriteReports formats
 * the summary once for each output asked for and sends it through WriteOutput, going on after a
 * failure so that one bad file does not cost the others. No state is kept between the two steps.
 */
#include "launcher/outputs.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "launcher/format.h"
#include "launcher/html_report.h"
#include "launcher/json_summary.h"
#include "launcher/trace_events.h"
#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

std::optional<Failure> CannotWrite(const std::string& file) {
  if (file == "-") {
    return std::nullopt;
  }
  // With an error code these calls do not throw; a path that cannot be examined reads as absent
  // and falls through to the directory test.
  std::error_code error;
  const fs::path path(file);
  if (fs::is_directory(path, error)) {
    return Failure{"cannot write to '" + file + "': it is a directory"};
  }
  if (fs::exists(path, error)) {
    // Asks for permission without opening the file, so its contents stay as they are.
    if (access(path.c_str(), W_OK) != 0) {
      return Failure{"cannot write to '" + file + "': " + std::strerror(errno)};
    }
    return std::nullopt;
  }
  // A bare name such as "out.json" has an empty parent path, which stands for the current
  // directory.
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(directory, error)) {
    return Failure{"cannot write to '" + file + "': there is no directory '" + directory.string() +
                   "'"};
  }
  // Making a new file needs both write and search permission on its directory.
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    return Failure{"cannot write to '" + file + "': " + std::strerror(errno)};
  }
  return std::nullopt;
}

bool WriteOutput(const std::string& file, const std::string& text, std::FILE* standard) {
  if (file.empty() || file == "-") {
    // Cleared so that a value left by an earlier call is not reported as the reason; the message
    // leaves the reason out when it is still 0.
    errno = 0;
    // The flush brings out errors that buffering would otherwise hide until later.
    const bool ok = std::fwrite(text.data(), 1, text.size(), standard) == text.size() &&
                    std::fflush(standard) == 0;
    if (!ok) {
      // Saved before the message is built, as the calls in between may change errno.
      const int error = errno;
      PrintError(std::string("cannot write to ") +
                 (standard == stdout ? "standard output" : "standard error") +
                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    return ok;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so the stream is tested only afterwards; a failed
  // open shows in the same test.
  out.close();
  if (!out) {
    PrintError("cannot write '" + file + "'");
    return false;
  }
  return true;
}

bool WritesText(const Options& o) {
  // An unset json differs from "-", so a plain run writes its text. "--json -" suppresses it
  // unless a summary file is given.
  return o.summary && (o.json != "-" || o.summary_file);
}

bool WriteReports(const Options& o, const Summary& summary, std::FILE* text_stream) {
  bool ok = true;
  if (WritesText(o)) {
    // The call stands before "&& ok" here and below, so an earlier failure cannot skip a later
    // output.
    ok = WriteOutput(o.summary_file.value_or(""), FormatText(summary, o.summary_style),
                     text_stream) &&
         ok;
  }
  if (o.json) {
    ok = WriteOutput(*o.json, FormatJson(summary), stdout) && ok;
  }
  if (o.trace_events) {
    // Only a message: the file is still written, and the result stays true if that works.
    if (!summary.run) {
      PrintError("no manifest of the run in '" + summary.data_path.string() +
                 "': the trace-event file holds no events");
    }
    ok = WriteOutput(*o.trace_events, FormatTraceEvents(summary), stdout) && ok;
  }
  if (o.html) {
    ok = WriteOutput(*o.html, FormatHtml(summary), stdout) && ok;
  }
  return ok;
}

bool ReadsTheRunBack(const Options& o) {
  // A summary file alone does not count, because with --no-summary nothing is written to it.
  return o.summary || o.json || o.trace_events || o.html;
}

namespace {

// Why `file` is one of the run's own files, which an output would overwrite: "" when it is
// none. Paths are compared with their links resolved, as the file would be opened.
std::string RunsOwnFile(const std::string& file, const fs::path& data_path,
                        const std::optional<fs::path>& camodel_log) {
  std::error_code error;
  // Resolves the part of the path that exists and tidies the rest, so it also works for a file not
  // made yet.
  const fs::path path = fs::weakly_canonical(file, error);
  if (error) {
    return "";
  }
  const fs::path data = fs::weakly_canonical(data_path, error);
  // For data directory /d, "/d/k/a.log" becomes "k/a.log", whose first part is "k". A path outside
  // starts with "..", and the directory itself gives "."; neither is inside.
  const fs::path in_data = error ? fs::path() : path.lexically_relative(data);
  const std::string first = in_data.empty() ? "" : in_data.begin()->string();
  if (!first.empty() && first != ".." && first != ".") {
    if (in_data == layout::kManifestFileName) {
      return "it is the data directory's manifest";
    }
    // Being equal to its first part means the file lies directly in the data directory; the test
    // below wants the opposite, something beneath a kernel directory.
    if (in_data == first && layout::IsBinaryFileName(first)) {
      return "it is a device binary dump";
    }
    if (in_data != first && layout::IsKernelDirectoryName(first)) {
      return "it lies in the kernel directory '" + first + "'";
    }
  }
  if (camodel_log && layout::IsSimulatorLog(path.filename().string()) &&
      path.parent_path() == fs::weakly_canonical(*camodel_log, error) && !error) {
    return "it is a simulator log file in the simulator log directory";
  }
  return "";
}

// The later of two outputs would overwrite the earlier, or mix into it on standard output.
std::optional<Failure> SameFile(const std::pair<const char*, std::string>& a,
                                const std::pair<const char*, std::string>& b) {
  if (a.second == "-" || b.second == "-") {
    if (a.second == b.second) {
      return Failure{std::string(a.first) + " and " + b.first + " both write to standard output"};
    }
    return std::nullopt;
  }
  std::error_code error;
  const fs::path first = fs::weakly_canonical(a.second, error);
  // The error is tested after each of the two calls, because the second one overwrites it.
  if (!error && first == fs::weakly_canonical(b.second, error) && !error) {
    return Failure{std::string(a.first) + " and " + b.first + " name the same file '" + a.second +
                   "'"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> CheckOutputs(const Options& o, const fs::path& data_path,
                                    const std::optional<fs::path>& camodel_log) {
  std::vector<std::pair<const char*, std::string>> outputs;  // option, file
  // Skipped under --no-summary, since the file would then not be written.
  if (o.summary && o.summary_file) {
    outputs.push_back({"--summary-file", *o.summary_file});
  }
  if (o.json) {
    outputs.push_back({"--json", *o.json});
  }
  if (o.trace_events) {
    outputs.push_back({"--trace-events", *o.trace_events});
  }
  if (o.html) {
    outputs.push_back({"--html", *o.html});
  }
  for (const auto& [option, file] : outputs) {
    if (file == "-") {
      continue;
    }
    // Comes before the permission test, which an existing, writable manifest would pass.
    if (const std::string own = RunsOwnFile(file, data_path, camodel_log); !own.empty()) {
      return Failure{std::string(option) + " would overwrite the run's own file '" + file +
                     "': " + own};
    }
    if (std::optional<Failure> unwritable = CannotWrite(file)) {
      return unwritable;
    }
  }
  // Starting j after i compares each pair once and no output with itself.
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (std::optional<Failure> same = SameFile(outputs[i], outputs[j])) {
        return same;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vorkel::launcher
