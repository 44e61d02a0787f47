// Cutting the simulator's per-core log files into one kernel log file per launched kernel.
//
// Internal to the library: the collection and the exported SimCollector::DumpLog build on
// these functions; nothing here is exported.
#ifndef VORKEL_COLLECTOR_LOG_SPLIT_H_
#define VORKEL_COLLECTOR_LOG_SPLIT_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vorkel::collect {

// The split reads and writes in blocks of this size. Most of a split's time is the kernel
// copying into and out of the block, and a block that stays in the processor's second-level
// cache makes both copies fastest (measured: 128 KiB clearly ahead of 1 MiB); memory stays
// this small whatever the length of a line.
constexpr size_t kDefaultBlockSize = size_t{1} << 17;

// Cuts the log file `f` at its marker lines (lines holding "+++++", which end their section)
// and writes the i-th section into "<data_path>/<i-th kernel's directory>/<f's name>",
// creating each kernel directory when nothing stands at its path and cutting each kernel log
// file to zero length before writing. Kernels after the end of the log receive empty kernel
// log files; sections after the last kernel's are read no further. The log file itself is
// not changed.
//
// Returns true when every section was read and written, so that the log may be emptied.
// Returns false, after a WARNING line naming the path and the system's reason, when the log
// could not be opened or read, or a kernel log file could not be created; the other kernels
// still receive their own sections.
// Throws std::filesystem::filesystem_error when a kernel directory cannot be queried or
// created, or a kernel log file cannot be written or closed (disk full, quota, file size
// limit): the trace would be lost if the log were emptied after that, so the caller must stop.
bool SplitLog(const std::string& data_path, const std::filesystem::path& f,
              const std::vector<std::string>& kernel_list, size_t block_size = kDefaultBlockSize);

// Empties the log file `f`, keeping its name, place and permissions. A file that has gone
// meanwhile is not made again; any other failure is reported with a WARNING line (the next
// collection would split the same content again).
void EmptyLog(const std::filesystem::path& f);

// One collection's file work: splits every simulator log file directly in `camodel_log_dir`
// (in the order in which the file system lists them) among `kernel_list`, and only when all
// of them have been split empties those that were split completely. Throws
// std::filesystem::filesystem_error when the directory cannot be read or a split fails; no
// log file has been emptied then.
void CollectLogs(const std::string& data_path, const std::filesystem::path& camodel_log_dir,
                 const std::vector<std::string>& kernel_list,
                 size_t block_size = kDefaultBlockSize);

}  // namespace vorkel::collect

#endif  // VORKEL_COLLECTOR_LOG_SPLIT_H_
