#include "report/trace_events.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "report/json_values.h"
#include "report/timeline.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

using Json = nlohmann::ordered_json;  // keeps each event's keys in the order written

// Trace events count time in microseconds; fractions keep the collector's nanoseconds.
double Microseconds(int64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

// Events that name the process and its threads. Every event carries a time stamp, so that a
// strict reader of the format takes these too.
Json Metadata(const char* name, int64_t pid, int64_t tid, Json args) {
  return {{"name", name}, {"ph", "M"}, {"ts", 0}, {"pid", pid}, {"tid", tid}, {"args", args}};
}

Json Complete(const std::string& name, const char* category, const Slice& slice, int64_t pid,
              int64_t tid, Json args) {
  return {{"name", name},
          {"cat", category},
          {"ph", "X"},
          {"ts", Microseconds(slice.start_ns)},
          {"dur", Microseconds(slice.duration_ns)},
          {"pid", pid},
          {"tid", tid},
          {"args", std::move(args)}};
}

Json LaunchArgs(const KernelDirectory& k) {
  Json files = Json::array();
  for (const FileEntry& f : k.files) {
    files.push_back({{"name", f.name}, {"bytes", f.size}, {"state", TextOrNull<Json>(f.state)}});
  }
  return {{"launch", k.unnamed ? Json() : Json(k.counter)},
          {"directory", k.directory},
          {"kernel", k.unnamed ? Json() : Json(k.kernel)},
          {"api", TextOrNull<Json>(k.api)},
          {"stream", TextOrNull<Json>(k.stream)},
          {"sequence", ValueOrNull<Json>(k.sequence)},
          {"trace_bytes", k.size},
          {"status", TextOrNull<Json>(k.status)},
          {"collected_by", TextOrNull<Json>(k.collected_by)},
          {"files", std::move(files)}};
}

Json Event(const Summary& s, const Track& track, const Slice& slice, int64_t pid, int64_t tid) {
  switch (track.kind) {
    case TrackKind::kStream: {
      const KernelDirectory& k = s.kernels[slice.index];
      // The kernel's own name, unescaped: the file is JSON, which carries any text.
      return Complete(k.unnamed ? kUnnamedLabel : k.kernel, "launch", slice, pid, tid,
                      LaunchArgs(k));
    }
    case TrackKind::kSynchronisations: {
      const SyncCall& c = s.run->syncs[slice.index];
      return Complete(c.api.empty() ? "synchronisation" : c.api, "synchronisation", slice, pid, tid,
                      {{"stream", TextOrNull<Json>(c.stream)}, {"result", c.result}});
    }
    case TrackKind::kCollections: {
      const CollectionCall& c = s.run->collection_calls[slice.index];
      return Complete(c.trigger.empty() ? "collection" : c.trigger, "collection", slice, pid, tid,
                      {{"stream", TextOrNull<Json>(c.stream)},
                       {"kernels", c.kernels},
                       {"settled", c.settled},
                       {"bytes", c.bytes}});
    }
  }
  return Json();
}

std::string ProcessName(const Summary& s) {
  if (!s.run) {
    return "vorkel-collect: " + s.data_path.string();
  }
  const std::string program = s.run->argv.empty() ? "program" : s.run->argv.front();
  return program + " (pid " + std::to_string(s.run->pid) + ")";
}

}  // namespace

std::string FormatTraceEvents(const Summary& s) {
  const Timeline timeline = MakeTimeline(s);
  const int64_t pid = s.run ? s.run->pid : 0;
  std::vector<Json> events;
  events.push_back(Metadata("process_name", pid, 0, {{"name", ProcessName(s)}}));
  for (size_t i = 0; i < timeline.tracks.size(); ++i) {
    const Track& track = timeline.tracks[i];
    // Thread ids from 1: each track its own, in the order the summary shows them.
    const int64_t tid = static_cast<int64_t>(i) + 1;
    events.push_back(Metadata("thread_name", pid, tid, {{"name", track.name}}));
    events.push_back(
        Metadata("thread_sort_index", pid, tid, {{"sort_index", static_cast<int64_t>(i)}}));
    for (const Slice& slice : track.slices) {
      events.push_back(Event(s, track, slice, pid, tid));
    }
    if (track.kind == TrackKind::kCollections && timeline.end_ns) {
      // The collector's end, on the collections' track: what it never collected.
      events.push_back({{"name", "end (" + s.run->end_trigger.value_or("") + ")"},
                        {"cat", "collection"},
                        {"ph", "i"},
                        {"s", "t"},
                        {"ts", Microseconds(*timeline.end_ns)},
                        {"pid", pid},
                        {"tid", tid},
                        {"args", {{"uncollected", s.run->uncollected}}}});
    }
  }

  Json other = {{"data_path", s.data_path.string()}, {"version", VORKEL_VERSION}};
  if (s.run) {
    other["host"] = s.run->host;
    other["start"] = s.run->start;
    other["start_ns"] = ValueOrNull<Json>(s.run->start_ns);
    other["section_order"] = s.run->section_order;
    other["untimed_launches"] = timeline.untimed;
  }
  // One event a line: a file of thousands of launches stays readable and diffable.
  std::string text = "{\"traceEvents\":[\n";
  for (size_t i = 0; i < events.size(); ++i) {
    text += events[i].dump(-1, ' ', false, Json::error_handler_t::replace);
    text += i + 1 < events.size() ? ",\n" : "\n";
  }
  text += "],\n\"otherData\":" + other.dump(-1, ' ', false, Json::error_handler_t::replace) + "}\n";
  return text;
}

}  // namespace vorkel::launcher
