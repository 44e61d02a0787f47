// The summary rendered for scripts: one JSON document.
#ifndef VORKEL_REPORT_JSON_SUMMARY_H_
#define VORKEL_REPORT_JSON_SUMMARY_H_

#include <string>

#include "report/summary.h"

namespace vorkel::launcher {

// The whole summary, every warning's items included. Names that are not UTF-8 (file names
// are bytes) carry U+FFFD in place of what is not, so that any parser takes the document.
std::string FormatJson(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_JSON_SUMMARY_H_
