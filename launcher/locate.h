// Where the launcher finds what it runs: the collector library beside it, the preload list
// that puts the collector in front, the audit module beside the library, and the program,
// found as a shell finds it.
#ifndef VORKEL_LAUNCHER_LOCATE_H_
#define VORKEL_LAUNCHER_LOCATE_H_

#include <optional>
#include <string>

#include "report/result.h"

namespace vorkel::launcher {

// The file name of the collector library, as the build made it.
extern const char kLibraryName[];

// The file name of the collector's audit module, which lies beside the library.
extern const char kAuditModuleName[];

// The library beside the running launcher: in its own directory, then in the library
// directory of its installation prefix. The failure names the places searched.
Result<std::string> FindLibrary();

// The preload list for the program: the collector first, then whatever the user preloads.
// A sanitizer's runtime at the head of the user's list keeps its place in front, as that
// runtime refuses to start anywhere but first.
std::string ComposePreload(const std::string& library, const char* existing);

// The audit module beside `library`, when there is one there, else "".
std::string AuditModuleBeside(const std::string& library);

// The audit list for the program: the audit module first, then whatever the user audits with
// (`existing`). Nullopt, the user's list left as it is, when the user's `preload` list holds a
// sanitizer's runtime: its leak check cannot run in a process with an audit module.
std::optional<std::string> ComposeAudit(const std::string& module, const char* existing,
                                        const char* preload);

// Resolves `program` as the shell would: a name with a "/" as it is, any other through
// PATH. A failure carries the shell's status, kCannotRun or kNotFound.
Result<std::string> ResolveProgram(const std::string& program);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_LOCATE_H_
