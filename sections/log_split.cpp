#include "sections/log_split.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/check.h"
#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"
#include "sections/kernel_files.h"

namespace fs = std::filesystem;

namespace vorkel::sections {
namespace {

using detail::UniqueFd;

[[noreturn]] void Throw(const char* what, const FileFailure& failure) {
  throw fs::filesystem_error(what, failure.path,
                             std::error_code(failure.error, std::generic_category()));
}

}  // namespace

bool SplitLog(const std::string& data_path, const fs::path& f,
              const std::vector<std::string>& kernel_list, size_t block_size) {
  VORKEL_CHECK(!data_path.empty());
  VORKEL_CHECK(!kernel_list.empty());
  VORKEL_CHECK(block_size > 0);
  // Not blocking on open: something other than a file (a pipe without a writer) must not
  // stall the application's synchronisation.
  UniqueFd input(open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!input) {
    const std::error_code error(errno, std::generic_category());
    VORKEL_WARNING("Cannot open simulator log %s: %s; it is left as it is", f.c_str(),
                   error.message().c_str());
    return false;
  }
  const DataDirectory data(data_path, false);
  const std::string log_name = f.filename().string();
  SectionReader reader(input.get(), 0, block_size);
  bool all_made = true;
  for (const std::string& kernel : kernel_list) {
    const std::string directory = layout::KernelDirectoryName(kernel);
    FileFailure failure;
    UniqueFd out = data.OpenKernelLog(directory, log_name, &failure);
    if (!out) {
      // A kernel directory that cannot be made at all stops the split; a kernel whose file
      // cannot be made has its section read past, so that the kernels after it receive theirs.
      if (failure.stage == FileFailure::Stage::kDataDirectory ||
          failure.stage == FileFailure::Stage::kMakeDirectory) {
        Throw("cannot create the kernel directory", {detail::JoinPath(data.path(), directory),
                                                     failure.reason, failure.error, failure.stage});
      }
      VORKEL_WARNING("Cannot create kernel log file %s: %s; simulator log %s is left as it is",
                     data.KernelLogPath(directory, log_name).c_str(), failure.reason.c_str(),
                     f.c_str());
      all_made = false;
    }
    // On one thread, writing the bytes as the reader holds them costs less than having the
    // kernel copy them once they have been read (bench/collection/copy.sh); the collection,
    // which copies large sections on workers while it reads on, lets the kernel copy.
    KernelLogSink sink(out.get());
    SectionExtent extent;
    const SectionReader::Status status = reader.Next(out ? &sink : nullptr, &extent);
    if (status == SectionReader::Status::kError) {
      VORKEL_WARNING("Cannot read simulator log %s: %s; it is left as it is", f.c_str(),
                     ::vorkel::detail::ErrorText(reader.error()).c_str());
      return false;
    }
    if (out && (sink.error() != 0 || !out.Close())) {
      const int error = sink.error() != 0 ? sink.error() : errno;
      Throw("cannot write kernel log file",
            {data.KernelLogPath(directory, log_name), "", error, FileFailure::Stage::kWrite});
    }
  }
  return all_made;
}

void EmptyLog(const fs::path& f) {
  // Truncating in place keeps the file's name, owner and permissions. A log that has gone
  // since it was split is not made again.
  const int fd = open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      const std::error_code error(errno, std::generic_category());
      VORKEL_WARNING("Cannot empty simulator log %s: %s; its content will be split again",
                     f.c_str(), error.message().c_str());
    }
    return;
  }
  close(fd);
}

}  // namespace vorkel::sections
