// The run as a trace-event file ({"traceEvents": [...]}), the JSON that trace viewers open: a
// thread per stream with a complete slice per launch call, one with the synchronisation calls
// and one with the collector's collections, times in microseconds from the run's start.
#ifndef VORKEL_REPORT_TRACE_EVENTS_H_
#define VORKEL_REPORT_TRACE_EVENTS_H_

#include <string>

#include "report/summary.h"

namespace vorkel::launcher {

// The whole file. Without a manifest it holds the process's name alone, as nothing is timed.
// Names are kept exactly; bytes that are not UTF-8 become U+FFFD, so that any parser takes it.
std::string FormatTraceEvents(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_TRACE_EVENTS_H_
