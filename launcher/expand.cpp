/*
 * Replaces the % placeholders in the launcher's path options. Facts captures the host name and the
 * environment once, Expand replaces the placeholders of one string from those facts, and Expanded
 * applies it to each path option in a copy of the options. Facts has to run before the launcher
 * changes its environment, while the process id can follow later, because Expanded puts its own
 * in. The first failure ends the work, and no half-expanded options are returned.
 */
#include "launcher/expand.h"

#include <limits.h>
#include <unistd.h>

#include <map>
#include <memory>

extern char** environ;

namespace vorkel::launcher {

ExpansionFacts Facts(pid_t pid) {
  ExpansionFacts facts;
  facts.pid = pid;
  // One byte is kept back and stays zero, since gethostname need not terminate a name it cuts
  // short. If the call fails, the host stays empty and %h reports it.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    facts.host = host;
  }
  // A copy: the launcher sets variables of its own for the program before it expands the
  // options for the program's process id, and %q{VAR} means the user's VAR.
  auto environment = std::make_shared<std::map<std::string, std::string>>();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) {
      environment->emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  // The function shares ownership of the map, so the pointers it returns stay valid as long as
  // some copy of it lives.
  facts.variable = [environment](const std::string& name) -> const char* {
    const auto it = environment->find(name);
    return it == environment->end() ? nullptr : it->second.c_str();
  };
  return facts;
}

Result<std::string> Expand(const std::string& text, const ExpansionFacts& facts) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' at the very end yields a null character here, which the default case reports with a
    // message of its own.
    const char what = i + 1 < text.size() ? text[i + 1] : '\0';
    ++i;
    switch (what) {
      case '%':
        out += '%';
        break;
      case 'p':
        out += std::to_string(facts.pid);
        break;
      case 'h':
        if (facts.host.empty()) {
          return Failure{"%h: the host name is not known"};
        }
        out += facts.host;
        break;
      case 'q': {
        const size_t close = text.find('}', i + 1);
        // Refuses a missing brace on either side and an empty name, as in %q{}.
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string::npos ||
            close == i + 2) {
          return Failure{"%q needs the name of an environment variable, as %q{NAME}"};
        }
        // i stands on the 'q', so the name starts two further on: in "a%q{JOB}b", i is 2 and close
        // is 7, which gives three characters from 4. A variable set to nothing is accepted; only
        // an unset one fails.
        const std::string name = text.substr(i + 2, close - i - 2);
        const char* value = facts.variable ? facts.variable(name) : nullptr;
        if (value == nullptr) {
          return Failure{"%q{" + name + "}: the environment variable " + name + " is not set"};
        }
        out += value;
        // Resumes after the brace. The value itself is not scanned again, so a '%' in it stays as
        // it is.
        i = close;
        break;
      }
      default:
        return Failure{what == '\0' ? std::string("a '%' ends it; write %% for a '%'")
                                    : std::string("%") + what +
                                          " is no placeholder (%p, %h, %q{NAME}, %%); write %% "
                                          "for a '%'"};
    }
  }
  return out;
}

Result<Options> Expanded(const Options& o, ExpansionFacts facts, pid_t pid) {
  facts.pid = pid;
  Options expanded = o;
  const struct {
    const char* option;
    // A reference into the copy, so that assigning through it changes the result and leaves the
    // caller's options alone.
    std::optional<std::string>& value;
  } fields[] = {{"--data-path", expanded.data_path},       {"--camodel-log", expanded.camodel_log},
                {"--summary-file", expanded.summary_file}, {"--json", expanded.json},
                {"--trace-events", expanded.trace_events}, {"--html", expanded.html}};
  for (const auto& field : fields) {
    if (!field.value) {
      continue;
    }
    const Result<std::string> replaced = Expand(*field.value, facts);
    if (!replaced) {
      return Failure{std::string(field.option) + " '" + *field.value +
                     "': " + replaced.failure().message};
    }
    // Refused as an empty value given as it is would be: it would mean the default or nothing.
    if (replaced->empty()) {
      return Failure{std::string(field.option) + " '" + *field.value +
                     "' expands to an empty value"};
    }
    field.value = *replaced;
  }
  return expanded;
}

}  // namespace vorkel::launcher
