// The run on a time line, from the collector's manifest: one track per stream with a slice per
// launch call, one with the synchronisation calls and one with the collections, every time
// counted from the run's start. The trace-event file (report/trace_events.h) and the page's
// drawing (report/html_timeline.h) are both made from it, so that they show the same run.
#ifndef VORKEL_REPORT_TIMELINE_H_
#define VORKEL_REPORT_TIMELINE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/summary.h"

namespace vorkel::launcher {

enum class TrackKind { kStream, kSynchronisations, kCollections };

// One call on a track. `index` points into what the track shows: the summary's kernels for a
// stream, the run's syncs or its collection calls.
struct Slice {
  int64_t start_ns = 0;  // from the run's start
  int64_t duration_ns = 0;
  size_t index = 0;
};

struct Track {
  TrackKind kind = TrackKind::kStream;
  std::string name;           // "stream 0x5000", "synchronisations", "collections"
  std::vector<Slice> slices;  // by start
};

struct Timeline {
  // The run's start on the collector's clock (nanoseconds); every slice is counted from it.
  int64_t origin_ns = 0;
  int64_t extent_ns = 0;  // from the origin to the end of the last slice, or to the end record
  std::optional<int64_t> end_ns;  // the collector's end record, from the origin
  std::vector<Track> tracks;      // the streams by handle, then synchronisations, collections
  size_t untimed = 0;             // launches the manifest gives no time for
};

// The summary's run on a time line. Without a manifest there is nothing to place: no tracks.
Timeline MakeTimeline(const Summary& summary);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_TIMELINE_H_
