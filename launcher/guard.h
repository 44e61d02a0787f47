// The guards that keep runs from mixing silently in one data directory: output of an earlier
// run already there, another launcher collecting into it at the same time, and simulator logs
// that already hold traces when the program starts (the first kernels would take them for
// their own). Each refusal is one line, given before the program starts.
#ifndef VORKEL_LAUNCHER_GUARD_H_
#define VORKEL_LAUNCHER_GUARD_H_

#include <filesystem>
#include <optional>
#include <vector>

#include "report/result.h"

namespace vorkel::launcher {

// A failure when `data_path`, the default data directory under the shared /tmp that the user
// did not choose, is one the collector would refuse (utils::SharedDirectoryDistrust): the
// launcher then neither locks it nor runs the program to collect nothing.
std::optional<Failure> RefuseUntrustedDefault(const std::filesystem::path& data_path);

// Locks the data directory for this launcher until it ends, never waiting: when another
// launcher holds it, the failure names that launcher's process id. The lock is made with
// O_NOFOLLOW, so a link planted at its name is refused, not followed. `held` receives the
// descriptor that holds it: only a launcher that holds the lock may take its file away.
std::optional<Failure> LockDataDirectory(const std::filesystem::path& data_path, int* held);

// The simulator log directory belongs to one collecting run, since its logs are shared by
// everything that runs the simulator there: refused when it does not exist (unless
// `made_at_start`: the simulator makes it when it starts), when a collector holds it (the
// collector's own lock, utils/directory_lock.h), or when another launcher collects from it;
// otherwise locked for this launcher, as the data directory is, with a lock file there (`held`
// receives its descriptor), unless it is the data directory itself.
std::optional<Failure> GuardCamodelLogDirectory(const std::filesystem::path& camodel_log_path,
                                                const std::filesystem::path& data_path,
                                                bool made_at_start, int* held);

// A failure when the data directory already holds collected output (kernel directories,
// unnamed launches' directories, device binary dumps, a manifest), unless `force`: then each
// of those entries is checked to be what an earlier run made, and put into `earlier` for
// ReplaceEarlierOutput. What a run makes is told by the data layout and by what stands there:
// a manifest is a regular file whose first line is a record ({"type":...), a dump a regular
// file under a dump's name, a kernel directory a directory (not a link) that holds nothing but
// regular files under simulator log names (compressed or not). Anything else under one of
// those names (a link, a file of the user's in a kernel directory) is refused all the same,
// naming it: it is not the collector's to remove.
std::optional<Failure> RefuseEarlierOutput(const std::filesystem::path& data_path, bool force,
                                           std::vector<std::filesystem::path>* earlier);

// Removes the entries RefuseEarlierOutput found, once nothing else refuses the run.
std::optional<Failure> ReplaceEarlierOutput(const std::vector<std::filesystem::path>& earlier);

// Simulator log files in `camodel_log_path` that hold data: emptied with `clear`, kept with
// `keep`, else a failure.
std::optional<Failure> GuardSimulatorLogs(const std::filesystem::path& camodel_log_path, bool clear,
                                          bool keep);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_GUARD_H_
