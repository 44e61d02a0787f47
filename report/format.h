// The summary rendered for people, as text; report/json_summary.h renders it for scripts.
#ifndef VORKEL_REPORT_FORMAT_H_
#define VORKEL_REPORT_FORMAT_H_

#include <string>

namespace vorkel::launcher {

// Declared only: the launcher's options choose a style (TextStyle) without the summary itself.
struct Summary;  // report/summary.h

// Compact: totals, one line per kernel name and per stream, each warning with its first few
// items; a run of any size fits on one screen. Full: also every device binary and every
// kernel directory with its log files.
enum class TextStyle { kCompact, kFull };

std::string FormatText(const Summary& summary, TextStyle style);

// The text summary's account of how the program ended ("" without one), of how the run was
// stopped early by a signal sent to the launcher ("" when it was not) and of the manifest's
// run, in one line each, names made printable; the page shows them too.
std::string DescribeProgram(const Summary& summary);
std::string DescribeStop(const Summary& summary);
std::string DescribeManifest(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_FORMAT_H_
