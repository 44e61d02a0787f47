// The placeholders of the launcher's path options (--data-path, --camodel-log,
// --summary-file, --json, --trace-events, --html), so that many processes of one job, each under a
// launcher of its own, collect into places of their own: %p the program's process id, %h the host
// name, %q{VAR} the value of the environment variable VAR, %% a "%".
//
// Only the options are expanded: the collector's own variables, set by hand, stay as they are.
#ifndef VORKEL_LAUNCHER_EXPAND_H_
#define VORKEL_LAUNCHER_EXPAND_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "launcher/options.h"
#include "report/result.h"

namespace vorkel::launcher {

// The facts a placeholder stands for. `variable` gives an environment variable's value, or
// null when it is not set.
struct ExpansionFacts {
  pid_t pid = 0;
  std::string host;
  std::function<const char*(const std::string&)> variable;
};

// The facts of this process's world: `pid`, the host name, and a copy of the environment as
// it is now.
ExpansionFacts Facts(pid_t pid);

// `text` with its placeholders replaced. A "%" followed by anything else, a "%q" without its
// "{VAR}", and a variable that is not set are failures (in one line, without the option's name).
Result<std::string> Expand(const std::string& text, const ExpansionFacts& facts);

// The options with the placeholders (launcher/expand.h) of their path values replaced for the
// program of process id `pid`; the failure names the option.
Result<Options> Expanded(const Options& options, ExpansionFacts facts, pid_t pid);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_EXPAND_H_
