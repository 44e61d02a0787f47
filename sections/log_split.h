// Cutting one simulator log file into one kernel log file per kernel of a list, on its own:
// the exported SimCollector::DumpLog. The collection of a synchronisation does more (it
// remembers across collections what it could not place; see splitter.h) and builds on the
// same reading and placing.
//
// Internal to the library: nothing here is exported.
#ifndef VORKEL_SECTIONS_LOG_SPLIT_H_
#define VORKEL_SECTIONS_LOG_SPLIT_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "sections/section_reader.h"

namespace vorkel::sections {

// Cuts the log file `f` at its marker lines and writes the i-th section into
// "<data_path>/<i-th kernel's directory>/<f's name>", creating each kernel directory when
// nothing stands at its path and cutting each kernel log file to zero length before writing.
// Kernels after the end of the log receive empty kernel log files. The log file itself is not
// changed.
//
// Returns true when every section was read and written, so that the log may be emptied.
// Returns false, after a WARNING line naming the path and the system's reason, when the log
// could not be opened or read, or a kernel log file could not be created (a link or another
// kind of file where it belongs included); the other kernels still receive their own sections.
// Throws std::filesystem::filesystem_error when the data directory cannot be opened, a kernel
// directory cannot be made, or a kernel log file cannot be written or closed (disk full,
// quota, file size limit): the trace would be lost if the log were emptied after that, so the
// caller must stop.
bool SplitLog(const std::string& data_path, const std::filesystem::path& f,
              const std::vector<std::string>& kernel_list, size_t block_size = kDefaultBlockSize);

// Empties the log file `f`, keeping its name, place and permissions. A file that has gone
// meanwhile is not made again; any other failure is reported with a WARNING line (the next
// collection would split the same content again).
void EmptyLog(const std::filesystem::path& f);

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_LOG_SPLIT_H_
