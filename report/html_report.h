// The run as one self-contained page: the totals and the warnings, the time line of the launch
// calls, synchronisations and collections drawn in SVG, the trace bytes of each kind of log
// file, and tables of the kernel names and the kernel directories that sort by any column.
// Everything it needs is in the file: no request leaves it (its content security policy says
// so to the browser as well), so that it can be mailed, archived and opened anywhere.
// Its parts lie apart: the inline style, script and policy (html_assets), the time line
// (html_timeline), the tables' data (html_tables) and the escaping of its text (html_text).
#ifndef VORKEL_REPORT_HTML_REPORT_H_
#define VORKEL_REPORT_HTML_REPORT_H_

#include <string>

#include "report/summary.h"

namespace vorkel::launcher {

// The page. It stays quick for runs of any size: a table shows a page of rows at a time, and
// the time line joins the calls that fall within a pixel of one another into one mark.
std::string FormatHtml(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_HTML_REPORT_H_
