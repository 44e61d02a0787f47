/*
 * Turns a summary's run into tracks of slices whose times count from one origin. MakeTimeline
 * fixes that origin first, since each slice is measured against it as it is placed. Launches then
 * go to their stream's track, synchronisations and collections to two tracks added after the
 * streams, and each track is sorted at the end. The extent grows with each slice placed and
 * finally with the end record.
 */
#include "report/timeline.h"

#include <algorithm>
#include <limits>
#include <map>

#include "report/saturating.h"

namespace vorkel::launcher {

namespace {

// Stable, so calls with equal starts keep the order in which they were placed.
void SortByStart(Track& track) {
  std::stable_sort(track.slices.begin(), track.slices.end(),
                   [](const Slice& a, const Slice& b) { return a.start_ns < b.start_ns; });
}

// The earliest time anything was recorded at: the origin when the run record gives none.
int64_t Earliest(const Summary& s) {
  // The maximum stands for "no time seen" and becomes 0 below. The caller must have checked that
  // `s.run` is set.
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const KernelDirectory& k : s.kernels) {
    if (k.start_ns) {
      earliest = std::min(earliest, *k.start_ns);
    }
  }
  for (const SyncCall& c : s.run->syncs) {
    earliest = std::min(earliest, c.start_ns);
  }
  for (const CollectionCall& c : s.run->collection_calls) {
    earliest = std::min(earliest, c.start_ns);
  }
  return earliest == std::numeric_limits<int64_t>::max() ? 0 : earliest;
}

}  // namespace

Timeline MakeTimeline(const Summary& s) {
  Timeline t;
  if (!s.run) {
    return t;
  }
  const RunRecord& run = *s.run;
  t.origin_ns = run.start_ns ? *run.start_ns : Earliest(s);

  // A track for every stream the summary knows, in its order (by handle), including those
  // that only synchronised; kernels of a stream it does not list get a track after them.
  std::map<std::string, size_t> by_stream;
  // The map holds positions, not pointers, because adding a track may move the others; use the
  // returned reference before the next call.
  auto stream_track = [&](const std::string& stream) -> Track& {
    const auto [at, added] = by_stream.emplace(stream, t.tracks.size());
    if (added) {
      Track track;
      track.kind = TrackKind::kStream;
      track.name = "stream " + stream;
      t.tracks.push_back(std::move(track));
    }
    return t.tracks[at->second];
  };
  for (const Group& g : s.by_stream) {
    stream_track(g.name);
  }
  auto place = [&t](Track& track, int64_t start_ns, int64_t duration_ns, size_t index) {
    // With origin 1000, a start of 1500 and a duration of -5 give a slice at 500 lasting 0.
    const Slice slice{SaturatingDifference(start_ns, t.origin_ns),
                      std::max<int64_t>(duration_ns, 0), index};
    t.extent_ns = std::max(t.extent_ns, SaturatingSum(slice.start_ns, slice.duration_ns));
    track.slices.push_back(slice);
  };
  for (size_t i = 0; i < s.kernels.size(); ++i) {
    const KernelDirectory& k = s.kernels[i];
    // Skipped launches still advance `i`, so a slice's index stays valid in `s.kernels`.
    if (!k.start_ns || !k.duration_ns) {
      ++t.untimed;
      continue;
    }
    place(stream_track(k.stream), *k.start_ns, *k.duration_ns, i);
  }

  Track syncs;
  syncs.kind = TrackKind::kSynchronisations;
  syncs.name = "synchronisations";
  for (size_t i = 0; i < run.syncs.size(); ++i) {
    place(syncs, run.syncs[i].start_ns, run.syncs[i].duration_ns, i);
  }
  Track collections;
  collections.kind = TrackKind::kCollections;
  collections.name = "collections";
  for (size_t i = 0; i < run.collection_calls.size(); ++i) {
    place(collections, run.collection_calls[i].start_ns, run.collection_calls[i].duration_ns, i);
  }
  t.tracks.push_back(std::move(syncs));
  t.tracks.push_back(std::move(collections));
  for (Track& track : t.tracks) {
    SortByStart(track);
  }
  if (run.end_ns) {
    t.end_ns = SaturatingDifference(*run.end_ns, t.origin_ns);
    t.extent_ns = std::max(t.extent_ns, *t.end_ns);
  }
  return t;
}

}  // namespace vorkel::launcher
