// The files the summary and the views of a run go to: checked before the program runs, so
// that a long simulation does not end in a summary that cannot be written, and written when
// it ends.
#ifndef VORKEL_LAUNCHER_OUTPUTS_H_
#define VORKEL_LAUNCHER_OUTPUTS_H_

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/options.h"
#include "report/result.h"

namespace vorkel::launcher {

// Declared only: the run's set-up checks the outputs without the summary, which only
// WriteReports takes.
struct Summary;  // report/summary.h

// Why `file` could not be written, or nullopt when it can: the file when it is there, else
// the directory it would be made in. "-" (standard output) can always be written.
std::optional<Failure> CannotWrite(const std::string& file);

// Every file the options ask a summary or a view to be written to, checked as CannotWrite
// checks one. Refused too: two options that name the same file (or both standard output), as
// the later one would overwrite or mix into the earlier, and a file of the run's own: the
// manifest, a device binary dump or anything in a kernel directory of `data_path`, or a
// simulator log directly in `camodel_log`; and a regular file that holds something, unless
// --force is given and vorkel-collect wrote it (WrittenByUs), unless `refuse_existing` is false.
std::optional<Failure> CheckOutputs(const Options& options, const std::filesystem::path& data_path,
                                    const std::optional<std::filesystem::path>& camodel_log,
                                    bool refuse_existing = true);

// An output file of the options that holds something and may not be replaced: without
// --force, or not written by vorkel-collect (WrittenByUs).
std::optional<Failure> RefuseExistingOutputs(const Options& options);

// Whether `file` begins as the output of `option` (--summary-file, --json, --trace-events or
// --html) that vorkel-collect writes: the outputs that --force may replace.
bool WrittenByUs(std::string_view option, const std::string& file);

// Writes `text` to `file`, or to `standard` when `file` is "" or "-". False when it could not
// be written, which is told on standard error.
bool WriteOutput(const std::string& file, const std::string& text, std::FILE* standard);

// Whether the text (the summary's, or the comparison's) is written: when it is asked for,
// but not onto the standard output that "--json -" gives the JSON, which a script then reads
// whole. A summary file takes it all the same.
bool WritesText(const Options& options);

// Writes the summaries the options ask for, the text summary to `text_stream` unless a file
// is given for it; false when one could not be written.
bool WriteReports(const Options& options, const Summary& summary, std::FILE* text_stream);

// Whether the run is read back at its end: for the summary or one of the views of it.
bool ReadsTheRunBack(const Options& options);

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_OUTPUTS_H_
