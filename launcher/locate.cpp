#include "launcher/locate.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vorkel::launcher {

namespace fs = std::filesystem;

const char kLibraryName[] = VORKEL_LIBRARY_NAME;
const char kAuditModuleName[] = VORKEL_AUDIT_MODULE_NAME;

namespace {

bool IsSanitizerRuntime(const std::string& entry) {
  // Only the file name counts, so /usr/lib/libasan.so.6 matches while /opt/libasan/libfoo.so does
  // not.
  const std::string name = fs::path(entry).filename().string();
  for (const char* prefix :
       {"libasan", "libtsan", "libhwasan", "liblsan", "libmsan", "libubsan", "libclang_rt."}) {
    if (name.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

bool IsRegularFile(const std::string& path) {
  struct stat s {};
  // stat follows symbolic links, so a link to a regular file passes; a path that cannot be
  // examined counts as no file.
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// A regular file that this process may execute.
bool IsExecutable(const std::string& path) {
  // The file type must be tested too: on a directory X_OK means permission to search it, so access
  // alone would accept one.
  return IsRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// A program named with a "/": it is run as it is, when it can be.
Result<std::string> CheckProgramPath(const std::string& program) {
  if (IsExecutable(program)) {
    return program;
  }
  struct stat s {};
  const bool exists = ::stat(program.c_str(), &s) == 0;
  return Failure{"cannot run '" + program + "': " +
                     (!exists              ? std::strerror(errno)
                      : S_ISDIR(s.st_mode) ? "it is a directory"
                                           : "it is not an executable file"),
                 exists ? kCannotRun : kNotFound};
}

// A program named without a "/": the first executable file of that name in PATH.
Result<std::string> SearchPath(const std::string& program) {
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  bool found_unusable = false;
  size_t start = 0;
  // The <= lets a trailing colon yield its empty entry: for "/bin:" the second round starts at 5,
  // the size, and tries the working directory.
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) {
      end = search.size();
    }
    // An empty entry of PATH means the working directory.
    const std::string directory = end > start ? search.substr(start, end - start) : ".";
    const std::string candidate = directory + "/" + program;
    if (IsExecutable(candidate)) {
      return candidate;
    }
    // The search goes on past a file that cannot be executed, as a later directory may hold a
    // usable one. The flag only decides between kCannotRun and kNotFound at the end.
    found_unusable = found_unusable || IsRegularFile(candidate);
    start = end + 1;
  }
  if (found_unusable) {
    return Failure{"cannot run '" + program + "': it is not executable", kCannotRun};
  }
  return Failure{"cannot find '" + program + "' in PATH", kNotFound};
}

}  // namespace

Result<std::string> FindLibrary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  std::string places;
  if (!error) {
    const fs::path here = self.parent_path();
    // With the launcher in /opt/v/bin and a relative directory of ../lib, the second place becomes
    // /opt/v/lib, which also reads better in the failure message.
    for (const fs::path& directory : {here, (here / VORKEL_RELATIVE_LIBDIR).lexically_normal()}) {
      const std::string candidate = (directory / kLibraryName).string();
      if (IsRegularFile(candidate)) {
        return candidate;
      }
      places += (places.empty() ? "" : ", ") + directory.string();
    }
  }
  return Failure{std::string("cannot find ") + kLibraryName + " beside vorkel-collect (looked in " +
                 places + ")"};
}

namespace {

// The entries of a preload list, which the dynamic loader splits at colons and spaces.
std::vector<std::string> PreloadEntries(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(": ", start);
    if (end == std::string::npos) {
      end = list.size();
    }
    if (end > start) {
      entries.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::string ComposePreload(const std::string& library, const char* existing) {
  const std::string user = existing != nullptr ? existing : "";
  const std::vector<std::string> entries = PreloadEntries(user);
  if (entries.empty()) {
    return library;
  }
  size_t sanitizers = 0;
  while (sanitizers < entries.size() && IsSanitizerRuntime(entries[sanitizers])) {
    ++sanitizers;
  }
  if (sanitizers == 0) {
    return library + ":" + user;  // the user's list exactly as it was, behind ours
  }
  std::string composed;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == sanitizers) {
      composed += library + ":";
    }
    composed += entries[i] + (i + 1 < entries.size() ? ":" : "");
  }
  return sanitizers == entries.size() ? composed + ":" + library : composed;
}

std::string AuditModuleBeside(const std::string& library) {
  const std::string module = (fs::path(library).parent_path() / kAuditModuleName).string();
  return IsRegularFile(module) ? module : "";
}

std::optional<std::string> ComposeAudit(const std::string& module, const char* existing,
                                        const char* preload) {
  // LeakSanitizer's check at the end of the process fails in a process with any audit module
  // at all, and would end the program with an error.
  for (const std::string& entry : PreloadEntries(preload != nullptr ? preload : "")) {
    if (IsSanitizerRuntime(entry)) {
      return std::nullopt;
    }
  }
  // The loader splits its audit list at colons; an empty list item names nothing.
  return existing != nullptr && *existing != '\0' ? module + ":" + existing : module;
}

Result<std::string> ResolveProgram(const std::string& program) {
  return program.find('/') != std::string::npos ? CheckProgramPath(program) : SearchPath(program);
}

}  // namespace vorkel::launcher
