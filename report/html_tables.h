// The data of the page's tables, the kernel names and the kernel directories, which its script
// renders a page of rows at a time.
#ifndef VORKEL_REPORT_HTML_TABLES_H_
#define VORKEL_REPORT_HTML_TABLES_H_

#include <cstdint>
#include <string>

#include "report/summary.h"

namespace vorkel::launcher {

// The tables' columns and rows as one JSON document, the text of a script element: it holds
// no "<", so that no name can end the element. The directories' start times are from
// `origin_ns`, the time line's origin.
std::string TableData(const Summary& summary, int64_t origin_ns);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_HTML_TABLES_H_
