// Readying a run before the program starts: the path options' placeholders expanded for the
// program's process id, and in the launcher, once that id is known, the data directory made
// and locked, the outputs checked and the guards against mixed runs passed.
#ifndef VORKEL_LAUNCHER_RUN_SETUP_H_
#define VORKEL_LAUNCHER_RUN_SETUP_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/expand.h"
#include "launcher/options.h"
#include "launcher/progress.h"
#include "report/result.h"
#include "report/snapshot.h"

namespace vorkel::launcher {

// What the launcher learns of the run before the program starts: where it collects, and
// what was there before.
struct Prepared {
  Options expanded;  // the options for the program's process id
  std::string data_path;
  std::string camodel_log;
  Snapshot before;
  std::optional<Progress> progress;
  // The directories the launcher made for the run, the deepest last.
  std::vector<std::filesystem::path> made;
  // The descriptor holding the data directory's lock, once this launcher holds it; -1 before.
  int data_lock = -1;
};

// Everything that must hold before the program runs, in the launcher, for the program of
// process id `pid`: the outputs writable, the data directory made and locked and free of
// earlier output, the simulator logs empty. A run refused leaves behind nothing it made.
std::optional<Failure> PrepareRun(const Options& options, const ExpansionFacts& facts, pid_t pid,
                                  Prepared& run);

// Takes away what PrepareRun made, for a program that never ran: the directories it made,
// which hold at most the lock, go; a directory that was there before stays as it was.
void RemoveWhatWasMade(const Prepared& run);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_RUN_SETUP_H_
