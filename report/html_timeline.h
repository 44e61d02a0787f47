// The page's time line: the launch calls of each stream, the synchronisations and the
// collections drawn in SVG, one track each, from the collector's start.
#ifndef VORKEL_REPORT_HTML_TIMELINE_H_
#define VORKEL_REPORT_HTML_TIMELINE_H_

#include <cstddef>
#include <string>

#include "report/summary.h"
#include "report/timeline.h"

namespace vorkel::launcher {

// The page's section of the time line, or of why there is none (no manifest). It holds some
// hundreds of marks a track at most, however many calls the run made: calls that fall within
// a pixel of one another join one mark, split by kernel name in the colours of the legend
// above it. The collector's own tracks (synchronisations and collections) are drawn thin.
std::string TimelineSection(const Summary& summary, const Timeline& timeline);

// The kernel names that have a colour of their own, most launched first (the summary's order);
// all the others share one.
inline constexpr size_t kPaletteSize = 12;

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_HTML_TIMELINE_H_
