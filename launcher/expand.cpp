#include "launcher/expand.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace vorkel::launcher {

ExpansionFacts Facts(pid_t pid) {
  ExpansionFacts facts;
  facts.pid = pid;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    facts.host = host;
  }
  facts.variable = [](const std::string& name) { return std::getenv(name.c_str()); };
  return facts;
}

Result<std::string> Expand(const std::string& text, const ExpansionFacts& facts) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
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
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string::npos ||
            close == i + 2) {
          return Failure{"%q needs the name of an environment variable, as %q{NAME}"};
        }
        const std::string name = text.substr(i + 2, close - i - 2);
        const char* value = facts.variable ? facts.variable(name) : nullptr;
        if (value == nullptr) {
          return Failure{"%q{" + name + "}: the environment variable " + name + " is not set"};
        }
        out += value;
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

}  // namespace vorkel::launcher
