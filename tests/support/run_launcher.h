// Running vorkel-collect itself in the tests, as a user runs it. The test target defines
// VORKEL_TEST_LAUNCHER, the launcher the build made.
#ifndef VORKEL_TESTS_SUPPORT_RUN_LAUNCHER_H_
#define VORKEL_TESTS_SUPPORT_RUN_LAUNCHER_H_

#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace vorkel::test {

// The environment of the demo's runs, as scripts/demo.sh gives it: the stand-in simulator
// writes a stream's traces when the stream is synchronised, as the collector's default section
// order expects.
inline const std::map<std::string, std::string> kDemoEnvironment = {{"STANDIN_SIMULATOR", "sync"}};

// Runs the launcher itself, never preloaded. A sanitizer's runtime, which must come first in
// the program's preload list, is handed to it as a user's own preload would be.
inline ChildResult RunLauncher(const std::vector<std::string>& args,
                               std::map<std::string, std::string> env = {},
                               ChildOptions options = {}) {
  options.argv = {VORKEL_TEST_LAUNCHER};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.preload = false;
  if (!SanitizerPreload().empty()) {
    const auto user = env.find("LD_PRELOAD");
    env["LD_PRELOAD"] = SanitizerPreload() + (user != env.end() ? ":" + user->second : "");
  }
  options.env = env;
  return RunChild(options);
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_RUN_LAUNCHER_H_
