#include "report/html_timeline.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/html_text.h"
#include "report/saturating.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

// The time line's drawing, in SVG user units.
constexpr double kWidth = 1100;
constexpr double kLabelWidth = 170;  // track names at the left
constexpr double kPlotWidth = kWidth - kLabelWidth - 20;
constexpr double kAxisHeight = 28;
// A stream's launches take a row of their own at full height; the synchronisations and the
// collector's collections, which are not what the page is about, thin rows.
constexpr double kRowHeight = 22;
constexpr double kBarHeight = 16;
constexpr double kThinRowHeight = 12;
constexpr double kThinBarHeight = 5;
// Calls closer than this to the mark before them join it, within windows of kWindow: a track
// holds at most some hundreds of marks however many calls it has, and a joined mark, drawn as
// opaque as its calls kept it busy, shows how busy the stream was over time. A mark is never
// narrower than kThinnest (a launch a few units wide, so that its kernel's colour shows
// however short the call; a synchronisation or a collection, as long as it was), nor fainter
// than kFaintest.
constexpr double kJoinGap = 1.0;
constexpr double kWindow = 8.0;
constexpr double kThinnest = 0.5;
constexpr double kNarrowestLaunch = 3.0;
constexpr double kFaintest = 0.2;
// Names listed in the tooltip of a mark that joins calls of several kernels.
constexpr size_t kNamesInMark = 3;

// Twelve colours that stay apart from one another (and from the grey of the other names), for
// the most launched kernel names.
const char* const kPalette[kPaletteSize + 1] = {
    "#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1",
    "#ff9da7", "#9c755f", "#2f4b7c", "#a0cbe8", "#8cd17d", "#bab0ac"};

bool IsThin(TrackKind kind) {
  return kind != TrackKind::kStream;
}

double RowHeight(TrackKind kind) {
  return IsThin(kind) ? kThinRowHeight : kRowHeight;
}

// A step between ticks of 1, 2 or 5 times a power of ten, giving some eight ticks. Divided,
// never multiplied, before it is compared: a damaged manifest can make a run span nearly all
// that 64 bits of nanoseconds hold, and ten times the step would not fit.
int64_t TickStep(int64_t extent) {
  int64_t step = 1;
  while (step <= extent / 80) {
    step *= 10;
  }
  for (const int64_t factor : {1, 2, 5}) {
    if (extent / (step * factor) <= 10) {
      return step * factor;
    }
  }
  return step * 10;
}

// One mark on a track: one call, or calls so close together that they share a pixel.
struct Mark {
  // The calls' time by colour (the kernel names' places in the palette), for a stream's marks.
  std::vector<int64_t> busy_by_colour;
  double x0 = 0;
  double x1 = 0;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  int64_t busy_ns = 0;  // the calls' time, overlaps counted twice
  int64_t window = 0;
  size_t calls = 0;
  size_t first = 0;                // the first call's slice
  std::vector<std::string> names;  // the first few distinct names
  bool more_names = false;
};

class TimelineDrawing {
 public:
  TimelineDrawing(const Summary& s, const Timeline& t)
      : s_(s), t_(t), extent_(std::max<int64_t>(t.extent_ns, 1)) {
    for (size_t i = 0; i < s.by_kernel.size() && i < kPaletteSize; ++i) {
      colours_[{s.by_kernel[i].unnamed, s.by_kernel[i].name}] = i;
    }
  }

  std::string Draw() {
    double height = kAxisHeight + 8;
    for (const Track& track : t_.tracks) {
      height += RowHeight(track.kind);
    }
    svg_ = "<svg id=\"timeline-svg\" role=\"img\" viewBox=\"0 0 " + OneDecimal(kWidth) + " " +
           OneDecimal(height) + "\" aria-label=\"time line of the run\">\n";
    Axis(height);
    double top = kAxisHeight;
    for (const Track& track : t_.tracks) {
      DrawTrack(track, top);
      top += RowHeight(track.kind);
    }
    if (t_.end_ns) {
      const double x = X(*t_.end_ns);
      svg_ += "<line class=\"end\" x1=\"" + OneDecimal(x) + "\" x2=\"" + OneDecimal(x) +
              "\" y1=\"" + OneDecimal(kAxisHeight - 6) + "\" y2=\"" + OneDecimal(height - 4) +
              "\"><title>" +
              HtmlEscape("the collector ended (" + s_.run->end_trigger.value_or("") + ") at " +
                         Duration(*t_.end_ns) + "; " +
                         Count(s_.run->uncollected, "launch was", "launches were") +
                         " never collected") +
              "</title></line>\n";
    }
    return svg_ + "</svg>\n";
  }

  size_t marks() const { return marks_; }

 private:
  double X(int64_t ns) const {
    return kLabelWidth + static_cast<double>(ns) / static_cast<double>(extent_) * kPlotWidth;
  }

  void Axis(double height) {
    const int64_t step = TickStep(extent_);
    // Counted, so that no tick is ever made past the extent, where it might not fit.
    for (int64_t i = 0; i <= extent_ / step; ++i) {
      const int64_t tick = i * step;
      const double x = X(tick);
      svg_ += "<line class=\"tick\" x1=\"" + OneDecimal(x) + "\" x2=\"" + OneDecimal(x) +
              "\" y1=\"" + OneDecimal(kAxisHeight - 4) + "\" y2=\"" + OneDecimal(height - 4) +
              "\"/><text x=\"" + OneDecimal(x) + "\" y=\"" + OneDecimal(kAxisHeight - 10) +
              "\" class=\"axis\">" + HtmlEscape(Duration(tick)) + "</text>\n";
    }
  }

  // What a call is called on the time line.
  std::string CallName(const Track& track, const Slice& slice) const {
    switch (track.kind) {
      case TrackKind::kStream:
        return KernelLabel(s_.kernels[slice.index].kernel, s_.kernels[slice.index].unnamed);
      case TrackKind::kSynchronisations:
        return Printable(s_.run->syncs[slice.index].api);
      case TrackKind::kCollections:
        return Printable(s_.run->collection_calls[slice.index].trigger);
    }
    return std::string();
  }

  // The tooltip of a mark of one call.
  std::string OneCall(const Track& track, const Slice& slice) const {
    const std::string when =
        " at " + Duration(slice.start_ns) + " for " + Duration(slice.duration_ns);
    switch (track.kind) {
      case TrackKind::kStream: {
        const KernelDirectory& k = s_.kernels[slice.index];
        return Printable(k.directory) + ": " + CallName(track, slice) + " on stream " +
               Printable(k.stream) + when + ", " + Size(k.size) + " of traces";
      }
      case TrackKind::kSynchronisations: {
        const SyncCall& c = s_.run->syncs[slice.index];
        return Printable(c.api) + " of " +
               (c.stream.empty() ? std::string("the device") : "stream " + Printable(c.stream)) +
               when + ", result " + std::to_string(c.result);
      }
      case TrackKind::kCollections: {
        const CollectionCall& c = s_.run->collection_calls[slice.index];
        return "collection on " + Printable(c.trigger) + when + ": " +
               Count(c.kernels, "kernel", "kernels") + " handed over, " + Size(c.bytes);
      }
    }
    return std::string();
  }

  // The place in the palette of the kernel name of a stream's call.
  size_t ColourOf(const Slice& slice) const {
    const KernelDirectory& k = s_.kernels[slice.index];
    const auto it = colours_.find({k.unnamed, k.unnamed ? std::string() : k.kernel});
    return it != colours_.end() ? it->second : kPaletteSize;
  }

  static const char* Fill(TrackKind kind) {
    return kind == TrackKind::kSynchronisations ? "#c9a46a" : "#8f98a8";
  }

  void Emit(const Track& track, const Mark& mark, double y) {
    std::string title;
    double opacity = 1;
    if (mark.calls == 1) {
      title = OneCall(track, track.slices[mark.first]);
    } else {
      const double span = static_cast<double>(std::max<int64_t>(mark.end_ns - mark.start_ns, 1));
      const double busy = std::min(static_cast<double>(mark.busy_ns) / span, 1.0);
      opacity = std::max(busy, kFaintest);
      title = std::to_string(mark.calls) + " calls from " + Duration(mark.start_ns) + " to " +
              Duration(mark.end_ns) + ", busy " + OneDecimal(100 * busy) + "% of it: ";
      for (size_t i = 0; i < mark.names.size(); ++i) {
        title += (i == 0 ? "" : ", ") + mark.names[i];
      }
      if (mark.more_names) {
        title += " and more";
      }
    }
    const double height = IsThin(track.kind) ? kThinBarHeight : kBarHeight;
    const std::string x =
        "x=\"" + OneDecimal(mark.x0) + "\" width=\"" + OneDecimal(mark.x1 - mark.x0) + "\"";
    const std::string faded =
        mark.calls > 1 ? " fill-opacity=\"" + OneDecimal(opacity) + "\"" : std::string();
    // A stream's mark in the colours of its kernel names, stacked by their share of its time:
    // the kNamesInMark busiest, in the legend's order, and the rest in the others' grey.
    std::vector<std::pair<size_t, int64_t>> shares;
    int64_t busy = 0;
    for (size_t c = 0; c < mark.busy_by_colour.size(); ++c) {
      if (mark.busy_by_colour[c] > 0) {
        shares.push_back({c, mark.busy_by_colour[c]});
        AddTo(busy, mark.busy_by_colour[c]);
      }
    }
    if (shares.size() > kNamesInMark) {
      std::stable_sort(shares.begin(), shares.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      int64_t rest = 0;
      for (size_t i = kNamesInMark; i < shares.size(); ++i) {
        AddTo(rest, shares[i].second);
      }
      shares.resize(kNamesInMark);
      std::sort(shares.begin(), shares.end());
      shares.push_back({kPaletteSize, rest});
    }
    const char* const kind = mark.calls > 1 ? "joined" : "call";
    if (track.kind != TrackKind::kStream || shares.size() <= 1) {
      const std::string fill = track.kind != TrackKind::kStream
                                   ? Fill(track.kind)
                                   : kPalette[shares.empty() ? kPaletteSize : shares[0].first];
      svg_ += "<rect class=\"" + std::string(kind) + "\" " + x + " y=\"" + OneDecimal(y) +
              "\" height=\"" + OneDecimal(height) + "\" fill=\"" + fill + "\"" + faded +
              "><title>" + HtmlEscape(title) + "</title></rect>\n";
      ++marks_;
      return;
    }
    svg_ += "<g class=\"" + std::string(kind) + "\"" + faded + "><title>" + HtmlEscape(title) +
            "</title>";
    double at = y;
    for (size_t i = 0; i < shares.size(); ++i) {
      const double part = i + 1 == shares.size() ? y + height - at
                                                 : height * static_cast<double>(shares[i].second) /
                                                       static_cast<double>(busy);
      svg_ += "<rect " + x + " y=\"" + OneDecimal(at) + "\" height=\"" + OneDecimal(part) +
              "\" fill=\"" + kPalette[shares[i].first] + "\"/>";
      at += part;
    }
    svg_ += "</g>\n";
    ++marks_;
  }

  void DrawTrack(const Track& track, double top) {
    const double bar = IsThin(track.kind) ? kThinBarHeight : kBarHeight;
    const double y = top + (RowHeight(track.kind) - bar) / 2;
    svg_ += "<text x=\"" + OneDecimal(kLabelWidth - 8) + "\" y=\"" +
            OneDecimal(top + RowHeight(track.kind) / 2 + 4) + "\" class=\"track" +
            (IsThin(track.kind) ? " thin" : "") + "\">" + HtmlName(track.name) + "</text>\n";
    std::optional<Mark> mark;
    for (size_t i = 0; i < track.slices.size(); ++i) {
      const Slice& slice = track.slices[i];
      const int64_t end = slice.start_ns + slice.duration_ns;
      const double x0 = X(slice.start_ns);
      const double x1 =
          std::max(X(end), x0 + (track.kind == TrackKind::kStream ? kNarrowestLaunch : kThinnest));
      const auto window = static_cast<int64_t>((x0 - kLabelWidth) / kWindow);
      if (mark && (x0 > mark->x1 + kJoinGap || window != mark->window)) {
        Emit(track, *mark, y);
        mark.reset();
      }
      if (!mark) {
        mark = Mark{{}, x0, x1, slice.start_ns, end, 0, window, 0, i, {}, false};
        if (track.kind == TrackKind::kStream) {
          mark->busy_by_colour.assign(kPaletteSize + 1, 0);
        }
      }
      mark->x1 = std::max(mark->x1, x1);
      mark->end_ns = std::max(mark->end_ns, end);
      AddTo(mark->busy_ns, slice.duration_ns);
      if (track.kind == TrackKind::kStream) {
        // A call of no time still shows its kernel's colour.
        AddTo(mark->busy_by_colour[ColourOf(slice)], std::max<int64_t>(slice.duration_ns, 1));
      }
      ++mark->calls;
      const std::string name = CallName(track, slice);
      if (std::find(mark->names.begin(), mark->names.end(), name) == mark->names.end()) {
        if (mark->names.size() < kNamesInMark) {
          mark->names.push_back(name);
        } else {
          mark->more_names = true;
        }
      }
    }
    if (mark) {
      Emit(track, *mark, y);
    }
  }

  const Summary& s_;
  const Timeline& t_;
  const int64_t extent_;
  std::map<std::pair<bool, std::string>, size_t> colours_;  // by (unnamed, name)
  std::string svg_;
  size_t marks_ = 0;
};

// Which colour is which kernel name, in the order of the summary: most launched first.
std::string Legend(const Summary& s) {
  std::string html = "<div id=\"legend\" class=\"legend\">";
  const auto entry = [&html](const char* colour, const std::string& name, size_t launches,
                             const std::string& kernel) {
    html += "<span class=\"entry\" data-kernel=\"" + HtmlEscape(kernel) + "\" data-colour=\"" +
            colour + "\"><i style=\"background:" + colour + "\"></i>" + HtmlName(name) +
            " <small>" + HtmlEscape(Count(launches, "launch", "launches")) + "</small></span>";
  };
  size_t others = 0;
  size_t other_launches = 0;
  for (size_t i = 0; i < s.by_kernel.size(); ++i) {
    const Group& g = s.by_kernel[i];
    if (i < kPaletteSize) {
      entry(kPalette[i], KernelLabel(g.name, g.unnamed), g.launches,
            KernelLabel(g.name, g.unnamed));
    } else {
      ++others;
      AddTo(other_launches, g.launches);
    }
  }
  if (others > 0) {
    entry(kPalette[kPaletteSize], Count(others, "other kernel name", "other kernel names"),
          other_launches, "");
  }
  return html + "</div>\n";
}

}  // namespace

std::string TimelineSection(const Summary& s, const Timeline& timeline) {
  std::string html = "<section id=\"timeline\"><h2>Time line</h2>\n";
  if (!s.run) {
    return html +
           "<p class=\"note\">No manifest: the time line needs the collector's record of the "
           "run (vorkel-collect keeps one unless --no-manifest is given).</p></section>\n";
  }
  TimelineDrawing drawing(s, timeline);
  html += Legend(s) + drawing.Draw();
  std::string note = "From the collector's start, " + Count(drawing.marks(), "mark", "marks") +
                     " for the calls, in the colours of their kernel names. Calls that fall "
                     "within a pixel of one another share a mark, split by kernel name in "
                     "their shares of its time, as opaque as they kept the track busy. The "
                     "synchronisations and the collector's collections are the thin rows. "
                     "Hover over a mark for its calls.";
  if (timeline.untimed > 0) {
    note += " " + Count(timeline.untimed, "launch has", "launches have") +
            " no time in the manifest and is not drawn.";
  }
  return html + "<p class=\"note\">" + HtmlEscape(note) + "</p></section>\n";
}

}  // namespace vorkel::launcher
