// SIGUSR1 sent from outside while the stress host's threads launch, register and synchronise
// streams and the device, with no order between them: the process must end with status 0,
// soon, and only after every launch that was recorded before the signal has been collected.
// Run many times, in small parallel batches, so that the signal meets every moment of the
// host's work: a launch, a registration, a dump, a collection holding the collector's mutex.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/system/support/robust_support.h"

namespace fs = std::filesystem;
using vorkel::test::ChildResult;

namespace {

constexpr int kRuns = vorkel::robust::kSanitized ? 40 : 100;
constexpr int kBatch = vorkel::robust::kSanitized ? 1 : 4;
constexpr int kStreams = 16;
constexpr int kRegistrars = 2;
// The host's stream and registrar threads, its device-synchronising thread and its main one.
constexpr int kHostThreads = kStreams + kRegistrars + 2;

struct Outcome {
  std::string failure;  // empty when the run held
  size_t launches_before_signal = 0;
  bool synchronising = false;  // a synchronisation had begun and not yet returned
  double seconds = 0;
};

// What the host had printed before the signal, as far as the test had read it.
struct BeforeSignal {
  std::vector<std::string> launched;
  bool synchronising = false;
};

BeforeSignal ReadBeforeSignal(const std::string& out) {
  BeforeSignal before;
  std::set<std::string> open;
  for (const std::string& line : vorkel::test::SplitLines(out)) {
    if (line.rfind("L ", 0) == 0) {
      before.launched.push_back(line.substr(2));
    } else if (line.rfind("sync ", 0) == 0 || line == "devsync") {
      open.insert(line == "devsync" ? "device" : line.substr(5));
    } else if (line.rfind("synced ", 0) == 0 || line == "devsynced") {
      open.erase(line == "devsynced" ? "device" : line.substr(7));
    }
  }
  before.synchronising = !open.empty();
  return before;
}

Outcome RunOnce(int run) {
  Outcome outcome;
  const vorkel::test::RunDirs dirs;
  // A collection makes kernel directories only when it finds log files, and the stand-in
  // makes its files at its first synchronisation: they are there from the start, so that
  // every collected launch shows.
  for (const std::string& file : vorkel::test::CoreFiles()) {
    vorkel::test::WriteFile(dirs.camodel() / file, "");
  }
  vorkel::test::ChildOptions options;
  options.argv = {VORKEL_TEST_STRESS_HOST, "signal", std::to_string(kStreams),
                  std::to_string(kRegistrars), vorkel::robust::StreamObjectDir()};
  // Longer traces make longer collections, which the signal then often meets.
  options.env = dirs.Env("1", "sync");
  options.env["STANDIN_TRACE_LINES"] = "40";
  options.usr1_after_output = "ready";
  options.usr1_after_ms = run % 30;
  // Only a hang comes near this.
  options.timeout_seconds = vorkel::robust::kSanitized ? 120 : 30;

  const auto start = std::chrono::steady_clock::now();
  const ChildResult r = vorkel::test::RunChild(options);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::ostringstream failure;
  if (r.timed_out) {
    failure << "hung; ";
  }
  if (!r.exited || r.exit_code != 0) {
    failure << (r.exited ? "exit code " + std::to_string(r.exit_code)
                         : "signal " + std::to_string(r.term_signal))
            << "; ";
  }
  if (r.out_before_usr1 == std::string::npos) {
    failure << "ended before the signal was sent; ";
  }
  if (r.err.find("SimCollector is automatically de-initialized") != std::string::npos) {
    failure << "destructor functions ran; ";
  }
  for (const std::string& report : vorkel::robust::SanitizerReports(r.err)) {
    failure << "sanitizer: " << report << "; ";
  }
  // Threads synchronising at once make the order of their sections unknowable now and then:
  // the collector says so, and what it then says about sections left over comes with it.
  const std::vector<std::string> warnings = r.Messages("WARNING");
  const bool unsure = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return vorkel::robust::IsUnsureAttributionWarning(w);
  });
  for (const std::string& warning : warnings) {
    if (!vorkel::robust::IsUnsureAttributionWarning(warning) &&
        !(unsure && warning.find("more sections than") != std::string::npos)) {
      failure << "warning: " << warning << "; ";
    }
  }
  if (r.out_before_usr1 != std::string::npos) {
    const BeforeSignal before = ReadBeforeSignal(r.out.substr(0, r.out_before_usr1));
    outcome.launches_before_signal = before.launched.size();
    outcome.synchronising = before.synchronising;
    std::set<std::string> collected;
    for (const auto& [name, directory] : vorkel::robust::KernelDirectories(dirs.data())) {
      collected.insert(directory.kernel);
    }
    size_t missing = 0;
    for (const std::string& kernel : before.launched) {
      if (collected.count(kernel) == 0 && missing++ < 5) {
        failure << "launch of " << kernel << " recorded before the signal was not collected; ";
      }
    }
  }
  outcome.failure = failure.str();
  if (!outcome.failure.empty()) {
    outcome.failure += "\n" + r.Describe().substr(0, 3000);
  }
  return outcome;
}

TEST(SignalUnderLoad, CollectsEveryRecordedLaunchAndEndsTheProcessEveryTime) {
  std::vector<Outcome> outcomes(kRuns);
  for (int first = 0; first < kRuns; first += kBatch) {
    std::vector<std::thread> batch;
    for (int run = first; run < std::min(kRuns, first + kBatch); ++run) {
      batch.emplace_back([&outcomes, run] { outcomes[static_cast<size_t>(run)] = RunOnce(run); });
    }
    for (std::thread& thread : batch) {
      thread.join();
    }
  }

  size_t launches = 0;
  size_t fewest = SIZE_MAX;
  int synchronising = 0;
  double slowest = 0;
  for (size_t run = 0; run < outcomes.size(); ++run) {
    const Outcome& outcome = outcomes[run];
    EXPECT_EQ(outcome.failure, "") << "run " << run;
    launches += outcome.launches_before_signal;
    fewest = std::min(fewest, outcome.launches_before_signal);
    synchronising += outcome.synchronising;
    slowest = std::max(slowest, outcome.seconds);
  }
  vorkel::robust::Figures(
      "SIGUSR1: %d runs of %d host threads, %d at a time; %zu launches recorded before the "
      "signal, all collected (at least %zu in a run)",
      kRuns, kHostThreads, kBatch, launches, fewest);
  vorkel::robust::Figures(
      "SIGUSR1: the signal was sent while a synchronisation was under way in %d of %d runs; "
      "longest run from start to exit %.2f s",
      synchronising, kRuns, slowest);
}

}  // namespace
