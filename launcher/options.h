// The command line of vorkel-collect.
#ifndef VORKEL_LAUNCHER_OPTIONS_H_
#define VORKEL_LAUNCHER_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

namespace vorkel::collect {

struct Options {
  // Settings handed to the collector; an option not given leaves the user's variable alone.
  std::optional<std::string> data_path;
  std::optional<std::string> camodel_log;
  std::optional<std::string> log_level;

  std::optional<std::string> library;       // the collector library, when not beside us
  bool summary = true;                      // the text summary, when the program ends
  std::optional<std::string> summary_file;  // where it goes instead of standard error
  std::optional<std::string> json;          // the same as a JSON document ("-": stdout)
  std::optional<std::string> report;        // summarise this data directory, run nothing

  bool help = false;
  bool version = false;
  std::vector<std::string> program;  // the program and its arguments
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is sound
};

// Parses the arguments after the program's own name. Options stop at "--" or at the first
// argument that is not an option, so that the program's own options are never taken for ours.
ParseResult ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace vorkel::collect

#endif  // VORKEL_LAUNCHER_OPTIONS_H_
