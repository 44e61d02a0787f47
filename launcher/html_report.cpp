/*
 * Turns a Summary into one HTML page that carries its own style, script and data. FormatHtml joins
 * the sections in page order: totals, warnings and both SVG drawings are finished markup, while
 * the two tables travel as JSON and are built in the browser by kScript. Helpers that word
 * tooltips return plain text, and the code that writes the markup escapes it, so that it is
 * escaped once. MakeTimeline runs a single time, and its result serves both the drawing and the
 * start column of the directory table.
 */
#include "launcher/html_report.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/format.h"
#include "launcher/json_values.h"
#include "launcher/timeline.h"
#include "launcher/words.h"
#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace {

using Json = nlohmann::json;

// The page asks for nothing outside itself: the browser refuses any request, and inline style
// and script are all there is.
constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// Beyond this many items a warning's list is cut short on the page; the JSON summary has all.
constexpr size_t kWarningItemsShown = 20;

// The time line's drawing, in SVG user units.
constexpr double kWidth = 1100;
constexpr double kLabelWidth = 170;  // track names at the left
// 1100 - 170 - 20 = 910 units. The 20 at the right leaves room for half of a tick label, since
// labels are centred on their tick and the last tick can stand at x = 1080.
constexpr double kPlotWidth = kWidth - kLabelWidth - 20;
// Tick labels have their baseline at 28 - 10 = 18 and tick lines begin at 28 - 4 = 24, both above
// the first track's row.
constexpr double kAxisHeight = 28;
// The difference to kBarHeight, 22 - 16 = 6, is split into 3 units above and 3 below each bar.
constexpr double kRowHeight = 22;
constexpr double kBarHeight = 16;
// Calls closer than this to the mark before them join it, within windows of kWindow: a track
// holds at most some hundreds of marks however many calls it has, and a joined mark, drawn as
// opaque as its calls kept it busy, shows how busy the stream was over time. A mark is never
// thinner than kThinnest, nor fainter than kFaintest.
constexpr double kJoinGap = 1.0;
// This bounds the marks on a track: 910 / 8 gives 114 windows, and inside one window separate
// marks start more than kJoinGap + kThinnest = 1.5 units apart, so at most 6 fit, or 684 in a
// track.
constexpr double kWindow = 8.0;
constexpr double kThinnest = 0.5;
// Number prints opacities with one decimal, so a finer value here, such as 0.25, would be rounded
// on the page.
constexpr double kFaintest = 0.2;
// Names listed in the tooltip of a mark that joins calls of several kernels.
constexpr size_t kNamesInMark = 3;

// Replaces the five characters HTML could read as markup; quotes are among them because results
// also stand inside quoted attributes. Apply it once to a text: a second pass would escape the
// ampersand of each entity, and the page would show the entity's own letters. Other bytes, those
// of multi-byte UTF-8 included, pass through as they are.
std::string Escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A name for the page: printable as in the text summary, then escaped for HTML.
std::string Name(std::string_view name) {
  // The result is markup already, so it must not go through Escape again; code that still has to
  // build a longer text uses Printable alone and escapes the whole at the end.
  return Escape(Printable(name));
}

// One decimal is enough for drawing units, and it keeps the page small when there are many marks.
// The decimal point comes from the program's C locale, and SVG attributes need it to be a dot.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// ---- Header, totals and warnings: plain HTML, there without script.

std::string Card(const std::string& key, const std::string& value, const std::string& label) {
  // The key goes into the attribute as it stands, so it has to be a plain literal; value and label
  // are escaped here and must arrive unescaped.
  return "<div class=\"card\" data-total=\"" + key + "\"><div class=\"value\">" + Escape(value) +
         "</div><div class=\"label\">" + Escape(label) + "</div></div>\n";
}

std::string TotalsSection(const Summary& s) {
  const Totals& t = s.totals;
  std::string html = "<section id=\"totals\"><h2>Totals</h2><div class=\"cards\">\n";
  html += Card("launches", std::to_string(t.launches), t.launches == 1 ? "launch" : "launches");
  html += Card("collected", std::to_string(t.collected), "collected");
  html += Card("files", std::to_string(t.files), t.files == 1 ? "log file" : "log files");
  html += Card("trace_bytes", Size(t.trace_bytes), "of traces");
  html += Card("disk_bytes", Size(t.disk_bytes), "on disk");
  html += Card(
      "binaries", std::to_string(s.binaries.size()),
      (s.binaries.size() == 1 ? "device binary, " : "device binaries, ") + Size(t.binary_bytes));
  html += Card("kernel_names", std::to_string(s.by_kernel.size()),
               s.by_kernel.size() == 1 ? "kernel name" : "kernel names");
  // Streams are counted only with a manifest's run record; without one the card is left out
  // instead of showing a count that means nothing.
  if (s.run) {
    html += Card("streams", std::to_string(s.by_stream.size()),
                 s.by_stream.size() == 1 ? "stream" : "streams");
  }
  // With no timed launch a duration of zero would read as a measurement, so the card is dropped;
  // the synchronisation card below follows the same rule.
  if (t.timed_launches > 0) {
    html += Card("launch_ns", Duration(t.launch_ns),
                 "in " + Count(t.timed_launches, "launch call", "launch calls"));
  }
  if (t.synchronisations > 0) {
    html += Card("synchronisation_ns", Duration(t.synchronisation_ns),
                 "in " + Count(t.synchronisations, "synchronisation", "synchronisations"));
  }
  return html + "</div></section>\n";
}

std::string WarningsSection(const Summary& s) {
  if (s.warnings.empty()) {
    return "<section id=\"warnings\"><h2>Warnings: none</h2></section>\n";
  }
  std::string html =
      "<section id=\"warnings\"><h2>Warnings: " + std::to_string(s.warnings.size()) + "</h2>\n";
  // Each warning is a details element, which browsers open and close without script, so the lists
  // work even where the tables do not.
  for (const Warning& w : s.warnings) {
    html += "<details class=\"warning\" data-kind=\"" + Escape(w.kind) + "\"><summary>" +
            Escape(w.message) + "</summary>";
    if (!w.items.empty()) {
      html += "<ul>";
      for (size_t i = 0; i < w.items.size() && i < kWarningItemsShown; ++i) {
        html += "<li>" + Name(w.items[i]) + "</li>";
      }
      // With 25 items, 20 are listed and this line says "and 5 more"; with exactly 20 it is not
      // written.
      if (w.items.size() > kWarningItemsShown) {
        html += "<li class=\"more\">and " + std::to_string(w.items.size() - kWarningItemsShown) +
                " more (all of them in the JSON summary)</li>";
      }
      html += "</ul>";
    }
    html += "</details>\n";
  }
  return html + "</section>\n";
}

// ---- The time line.

// A colour of its own for each kernel name, the same on every page.
std::string Colour(const std::string& name) {
  // The bytes of the name are folded into a 32-bit value that wraps as unsigned arithmetic does,
  // so the colour depends on the name alone and not on which other kernels ran. The remainder by
  // 360 is a hue from 0 to 359; two names can meet on one hue, and the tooltip then tells them
  // apart.
  uint32_t hash = 2166136261u;
  for (const char c : name) {
    // Without the cast, a byte above 127 would be negative where char is signed, and the same name
    // would get another colour on another platform.
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return "hsl(" + std::to_string(hash % 360) + ",55%,55%)";
}

// A step between ticks of 1, 2 or 5 times a power of ten, giving some eight ticks.
int64_t TickStep(int64_t extent) {
  // Finds the power of ten first, then the factor. For an extent of 4000000, extent / 8 is 500000,
  // so the loop stops at 100000; factors 1 and 2 would give 40 and 20 intervals, factor 5 gives 8,
  // and the step is 500000. An extent of 1 gives step 1, so the result is at least 1 and the loop
  // in Axis moves forward.
  int64_t step = 1;
  while (step * 10 <= extent / 8) {
    step *= 10;
  }
  for (const int64_t factor : {1, 2, 5}) {
    if (extent / (step * factor) <= 10) {
      return step * factor;
    }
  }
  // Reached when even factor 5 leaves more than 10 intervals: for 7900000 the power is 100000,
  // 7900000 / 500000 is 15, and the step becomes 1000000, with 7 intervals.
  return step * 10;
}

// One mark on a track: one call, or calls so close together that they share a pixel.
struct Mark {
  // The order of the fields counts: DrawTrack fills a Mark by position, and neighbours of the same
  // type, such as x0 and x1, could change places without the compiler noticing.
  double x0 = 0;
  double x1 = 0;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  int64_t busy_ns = 0;  // the calls' time, overlaps counted twice
  // The kWindow-wide strip of the plot in which the first call starts. The mark itself may reach
  // beyond that strip when a call is long.
  int64_t window = 0;
  size_t calls = 0;
  // Read only when calls is 1, to word the full tooltip; a joined mark is described by its names
  // and sums.
  size_t first = 0;                // the first call's slice
  std::vector<std::string> names;  // the first few distinct names
  bool more_names = false;
};

// Builds the SVG text in svg_ as it walks the tracks. It keeps references to the summary and the
// time line, so both must outlive it, and it reads s_.run without a check, so the summary must
// have a run record: TimelineSection returns early when there is none.
class TimelineDrawing {
 public:
  // An extent of at least 1 keeps X from dividing by zero when the run has no length.
  TimelineDrawing(const Summary& s, const Timeline& t)
      : s_(s), t_(t), extent_(std::max<int64_t>(t.extent_ns, 1)) {}

  // Call it once per object: svg_ starts afresh here, but marks_ goes on counting. SVG paints in
  // document order, so the ticks written first lie under the bars and the end line written last
  // lies over them.
  std::string Draw() {
    // With 3 tracks this is 28 + 3 * 22 + 8 = 102 units.
    const double height = kAxisHeight + kRowHeight * static_cast<double>(t_.tracks.size()) + 8;
    svg_ = "<svg id=\"timeline-svg\" role=\"img\" viewBox=\"0 0 " + Number(kWidth) + " " +
           Number(height) + "\" aria-label=\"time line of the run\">\n";
    Axis(height);
    for (size_t i = 0; i < t_.tracks.size(); ++i) {
      DrawTrack(t_.tracks[i], kAxisHeight + kRowHeight * static_cast<double>(i));
    }
    // Dashed line where the collector ended, present only when the time line knows that moment.
    // Its tooltip also tells how many launches were left uncollected, which explains kernels
    // missing after it.
    if (t_.end_ns) {
      const double x = X(*t_.end_ns);
      svg_ +=
          "<line class=\"end\" x1=\"" + Number(x) + "\" x2=\"" + Number(x) + "\" y1=\"" +
          Number(kAxisHeight - 6) + "\" y2=\"" + Number(height - 4) + "\"><title>" +
          Escape("the collector ended (" + s_.run->end_trigger.value_or("") + ") at " +
                 Duration(*t_.end_ns) + "; " +
                 Count(s_.run->uncollected, "launch was", "launches were") + " never collected") +
          "</title></line>\n";
    }
    return svg_ + "</svg>\n";
  }

  // Meaningful after Draw; before it the count is 0.
  size_t marks() const { return marks_; }

 private:
  // Maps nanoseconds from the time line's start to a horizontal position: with an extent of
  // 1000000, 0 lands at 170, 500000 at 625 and 1000000 at 1080.
  double X(int64_t ns) const {
    return kLabelWidth + static_cast<double>(ns) / static_cast<double>(extent_) * kPlotWidth;
  }

  void Axis(double height) {
    const int64_t step = TickStep(extent_);
    for (int64_t tick = 0; tick <= extent_; tick += step) {
      const double x = X(tick);
      svg_ += "<line class=\"tick\" x1=\"" + Number(x) + "\" x2=\"" + Number(x) + "\" y1=\"" +
              Number(kAxisHeight - 4) + "\" y2=\"" + Number(height - 4) + "\"/><text x=\"" +
              Number(x) + "\" y=\"" + Number(kAxisHeight - 10) + "\" class=\"axis\">" +
              Escape(Duration(tick)) + "</text>\n";
    }
  }

  // What a call is called on the time line.
  std::string CallName(const Track& track, const Slice& slice) const {
    // slice.index points into a different list for each kind of track: kernels, syncs or
    // collection_calls. Nothing checks it here, so a new track kind needs its own case in this
    // switch and in those of OneCall and Fill. The text is not escaped; Emit does that.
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

  // A stream's bar takes the colour of its kernel only when the whole mark has one name; several
  // names give grey, since no single colour would be true. The other kinds of track have a fixed
  // colour each.
  std::string Fill(const Track& track, const Mark& mark) const {
    switch (track.kind) {
      case TrackKind::kStream:
        // While kNamesInMark is above 1, more_names already implies several names; the second test
        // would decide if that limit were lowered to 1.
        return mark.names.size() == 1 && !mark.more_names ? Colour(mark.names.front()) : "#8a94a6";
      case TrackKind::kSynchronisations:
        return "#d08c2c";
      case TrackKind::kCollections:
        return "#3f8f5b";
    }
    return "#888";
  }

  // Writes one finished mark. A single call gets its full description and full opacity; a joined
  // one gets its busy share: three calls of 100 ns within 1000 ns give 0.3, an opacity of 0.3 and
  // "busy 30.0%".
  void Emit(const Track& track, const Mark& mark, double y) {
    std::string title;
    double opacity = 1;
    if (mark.calls == 1) {
      title = OneCall(track, track.slices[mark.first]);
    } else {
      // Calls without duration that start at the same instant give a span of 0; at least 1 keeps
      // the division below defined.
      const double span = static_cast<double>(std::max<int64_t>(mark.end_ns - mark.start_ns, 1));
      // Overlapping calls are counted in full in busy_ns, so the sum can exceed the span; the cap
      // keeps the share at 100%.
      const double busy = std::min(static_cast<double>(mark.busy_ns) / span, 1.0);
      // Only the drawing is raised to kFaintest: a mark busy for 5% is drawn at 0.2, while its
      // tooltip still says 5.0%.
      opacity = std::max(busy, kFaintest);
      title = std::to_string(mark.calls) + " calls from " + Duration(mark.start_ns) + " to " +
              Duration(mark.end_ns) + ", busy " + Number(100 * busy) + "% of it: ";
      for (size_t i = 0; i < mark.names.size(); ++i) {
        title += (i == 0 ? "" : ", ") + mark.names[i];
      }
      if (mark.more_names) {
        title += " and more";
      }
    }
    svg_ += "<rect x=\"" + Number(mark.x0) + "\" y=\"" + Number(y) + "\" width=\"" +
            Number(mark.x1 - mark.x0) + "\" height=\"" + Number(kBarHeight) + "\" fill=\"" +
            Fill(track, mark) + "\"" +
            (mark.calls > 1 ? " class=\"joined\" fill-opacity=\"" + Number(opacity) + "\""
                            : std::string()) +
            "><title>" + Escape(title) + "</title></rect>\n";
    ++marks_;
  }

  // Sweeps the slices once, growing a mark while calls stay close and writing it out when the next
  // call is too far off or starts in another window. The slices must come in order of start: a
  // mark keeps the x0 and start_ns of its first call and is not widened to the left.
  void DrawTrack(const Track& track, double top) {
    const double y = top + (kRowHeight - kBarHeight) / 2;
    svg_ += "<text x=\"" + Number(kLabelWidth - 8) + "\" y=\"" + Number(y + kBarHeight - 4) +
            "\" class=\"track\">" + Name(track.name) + "</text>\n";
    std::optional<Mark> mark;
    for (size_t i = 0; i < track.slices.size(); ++i) {
      const Slice& slice = track.slices[i];
      const int64_t end = slice.start_ns + slice.duration_ns;
      const double x0 = X(slice.start_ns);
      // Gives very short calls a visible width; this also moves the point from which the gap to
      // the next call is measured.
      const double x1 = std::max(X(end), x0 + kThinnest);
      // The window follows from where the call starts: x0 = 300 gives 130 / 8, window 16, and x0 =
      // 307 gives 137 / 8, window 17.
      const auto window = static_cast<int64_t>((x0 - kLabelWidth) / kWindow);
      // A mark ending at 300.0 takes in a call at 300.8 in the same window, but one at 301.2 opens
      // a new mark. Without the window test, a busy stream would merge into one bar and lose its
      // course over time.
      if (mark && (x0 > mark->x1 + kJoinGap || window != mark->window)) {
        Emit(track, *mark, y);
        mark.reset();
      }
      if (!mark) {
        // Calls and busy time start at 0 because the lines below add this first call in the same
        // way as later ones.
        mark = Mark{x0, x1, slice.start_ns, end, 0, window, 0, i, {}, false};
      }
      // A later call can end before an earlier, longer one, so the right edge and the end time
      // take the larger value.
      mark->x1 = std::max(mark->x1, x1);
      mark->end_ns = std::max(mark->end_ns, end);
      mark->busy_ns += slice.duration_ns;
      ++mark->calls;
      const std::string name = CallName(track, slice);
      if (std::find(mark->names.begin(), mark->names.end(), name) == mark->names.end()) {
        if (mark->names.size() < kNamesInMark) {
          mark->names.push_back(name);
        } else {
          // The name is not kept, only the fact that there was another: the list stays at
          // kNamesInMark entries, which also keeps the search above short.
          mark->more_names = true;
        }
      }
    }
    // The last mark has no following call to close it. A track without slices ends here with just
    // its name drawn.
    if (mark) {
      Emit(track, *mark, y);
    }
  }

  const Summary& s_;
  const Timeline& t_;
  const int64_t extent_;
  std::string svg_;
  size_t marks_ = 0;
};

std::string TimelineSection(const Summary& s, const Timeline& timeline) {
  std::string html = "<section id=\"timeline\"><h2>Time line</h2>\n";
  if (!s.run) {
    return html +
           "<p class=\"note\">No manifest: the time line needs the collector's record of the "
           "run (vorkel-collect keeps one unless --no-manifest is given).</p></section>\n";
  }
  // Draw comes before the note, since the note quotes the number of marks that drawing has
  // counted.
  TimelineDrawing drawing(s, timeline);
  html += drawing.Draw();
  std::string note = "From the collector's start, " + Count(drawing.marks(), "mark", "marks") +
                     " for the calls. Calls that fall within a pixel of one another share a mark "
                     "(grey when of several kernels), as opaque as they kept the track busy. "
                     "Hover over a mark for its calls.";
  if (timeline.untimed > 0) {
    note += " " + Count(timeline.untimed, "launch has", "launches have") +
            " no time in the manifest and is not drawn.";
  }
  return html + "<p class=\"note\">" + Escape(note) + "</p></section>\n";
}

// ---- Trace bytes by kind of log file.

// The kind of simulator log a kernel log file is of (its index in layout::kLogKinds), or the
// number of kinds when it is of none.
size_t LogKind(const std::string& file) {
  // The first kind whose text occurs anywhere in the name wins, so a suffix after it does not
  // matter. If one kind's text were contained in another's, the longer would have to stand first
  // in kLogKinds.
  constexpr size_t kKinds = std::size(layout::kLogKinds);
  for (size_t i = 0; i < kKinds; ++i) {
    if (file.find(layout::kLogKinds[i]) != std::string::npos) {
      return i;
    }
  }
  return kKinds;
}

std::string KindsSection(const Summary& s) {
  constexpr size_t kKinds = std::size(layout::kLogKinds);
  // The extra last slot gathers files of no kind; it is the index LogKind returns for them.
  std::vector<uint64_t> bytes(kKinds + 1, 0);
  for (const KernelDirectory& k : s.kernels) {
    for (const FileEntry& f : k.files) {
      bytes[LogKind(f.name)] += f.size;
    }
  }
  // Two scales are in use: bar widths are relative to the largest kind, percentages to all trace
  // bytes. Kinds of 600, 300 and 100 bytes out of 1000 give bars of 560, 280 and 93.3 units marked
  // 60.0%, 30.0% and 10.0%. The floor of 1 in both avoids dividing by zero when there are no
  // bytes.
  const uint64_t largest = std::max<uint64_t>(*std::max_element(bytes.begin(), bytes.end()), 1);
  const uint64_t total = std::max<uint64_t>(s.totals.trace_bytes, 1);
  // The row of other files appears only when it has bytes, while the known kinds keep their rows
  // at zero, so pages of different runs can be compared row by row.
  const size_t rows = bytes[kKinds] > 0 ? kKinds + 1 : kKinds;
  constexpr double kBarsLabel = 190;
  constexpr double kBarsWidth = 560;
  constexpr double kBarsRow = 26;
  std::string svg = "<svg id=\"kinds-svg\" role=\"img\" viewBox=\"0 0 " +
                    Number(kBarsLabel + kBarsWidth + 170) + " " +
                    Number(kBarsRow * static_cast<double>(rows) + 6) +
                    "\" aria-label=\"trace bytes per kind of log file\">\n";
  for (size_t i = 0; i < rows; ++i) {
    const std::string kind = i < kKinds ? std::string(layout::kLogKinds[i]) : "other files";
    const double y = kBarsRow * static_cast<double>(i) + 4;
    const double width = static_cast<double>(bytes[i]) / static_cast<double>(largest) * kBarsWidth;
    const std::string value =
        Size(bytes[i]) + " (" +
        Number(100.0 * static_cast<double>(bytes[i]) / static_cast<double>(total)) + "%)";
    // The rect below is at least 1 unit wide when a kind has bytes, so a tiny share can still be
    // seen and hovered over; an empty kind has width 0.
    svg += "<g class=\"kind\" data-kind=\"" + Escape(kind) + "\" data-bytes=\"" +
           std::to_string(bytes[i]) + "\"><text x=\"" + Number(kBarsLabel - 8) + "\" y=\"" +
           Number(y + 14) + "\" class=\"track\">" + Escape(kind) + "</text><rect x=\"" +
           Number(kBarsLabel) + "\" y=\"" + Number(y) + "\" width=\"" +
           Number(std::max(width, bytes[i] > 0 ? 1.0 : 0.0)) + "\" height=\"18\"><title>" +
           Escape(kind + ": " + Bytes(bytes[i])) + "</title></rect><text x=\"" +
           Number(kBarsLabel + width + 6) + "\" y=\"" + Number(y + 14) + "\" class=\"value\">" +
           Escape(value) + "</text></g>\n";
  }
  return "<section id=\"kinds\"><h2>Trace bytes per kind of log file</h2>\n" + svg +
         "</svg></section>\n";
}

// ---- The tables' data, rendered by the page's script a page of rows at a time.

Json Column(const char* title, const char* format) {
  // The format must be one of the keys of formats in kScript (text, count, us); an unknown one
  // would stop the script while it renders the rows. It also sets the alignment and the first sort
  // direction.
  return {{"title", title}, {"format", format}};
}

// The script matches cells to columns by position, so a value added to the rows needs a column at
// the same place. The first column is the one the filter searches. Times go out in nanoseconds,
// and the us format divides them by 1000.
Json NameTable(const Summary& s) {
  Json rows = Json::array();
  for (const Group& g : s.by_kernel) {
    rows.push_back({KernelLabel(g.name, g.unnamed), g.launches, g.collected, g.bytes, g.largest,
                    g.launch_ns, g.longest_ns});
  }
  return {{"columns",
           {Column("Kernel", "text"), Column("Launches", "count"), Column("Collected", "count"),
            Column("Trace bytes", "count"), Column("Largest trace", "count"),
            Column("Launch calls (us)", "us"), Column("Longest call (us)", "us")}},
          {"rows", std::move(rows)}};
}

// origin_ns has to be the one of the drawn time line, so that table and drawing agree: a start of
// 5000000 with an origin of 2000000 becomes 3000000, shown as 3,000.0.
Json DirectoryTable(const Summary& s, int64_t origin_ns) {
  Json rows = Json::array();
  for (const KernelDirectory& k : s.kernels) {
    std::optional<int64_t> start;
    if (k.start_ns) {
      start = *k.start_ns - origin_ns;
    }
    // Missing values go out as null, not as 0 or an empty text: the script shows null as a blank
    // cell and sorts it last in both directions.
    rows.push_back({Printable(k.directory), KernelLabel(k.kernel, k.unnamed),
                    k.unnamed ? Json() : Json(k.counter),
                    k.stream.empty() ? Json() : Json(Printable(k.stream)), k.files.size(), k.size,
                    ValueOrNull<Json>(start), ValueOrNull<Json>(k.duration_ns),
                    k.status.empty() ? Json() : Json(Printable(k.status))});
  }
  return {
      {"columns",
       {Column("Directory", "text"), Column("Kernel", "text"), Column("Launch", "count"),
        Column("Stream", "text"), Column("Log files", "count"), Column("Trace bytes", "count"),
        Column("Start (us)", "us"), Column("Launch call (us)", "us"), Column("Status", "text")}},
      {"rows", std::move(rows)}};
}

// The data as a script element's text: no "<" in it, so that no name can end the element.
std::string EmbeddedJson(const Json& data) {
  // The replace handler puts a replacement character for bytes that are not valid UTF-8; the
  // default handler would throw, and one odd name would cost the whole page.
  const std::string text = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// Raw text, so the backslashes of CSS escapes reach the browser. The class names are those written
// by the section builders above and by kScript; renaming one means changing it in both places.
constexpr char kStyle[] = R"(
:root { color-scheme: light; --ink: #1d2330; --muted: #5b6578; --line: #d9dee7; --accent: #2b5fab; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1180px; padding: 20px 24px 48px; color: var(--ink);
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; background: #fbfcfe; }
h1 { font-size: 20px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 16px; margin: 28px 0 10px; }
header p { margin: 2px 0; color: var(--muted); }
code { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.cards { display: flex; flex-wrap: wrap; gap: 10px; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 14px; min-width: 120px; }
.card .value { font-size: 20px; font-weight: 600; }
.card .label { color: var(--muted); }
details.warning { background: #fff8e6; border: 1px solid #f0d48a; border-radius: 6px; padding: 6px 10px; margin: 6px 0; }
details.warning summary { cursor: pointer; }
details.warning ul { margin: 6px 0 2px; padding-left: 22px; font-family: ui-monospace, monospace; }
svg { width: 100%; height: auto; background: #fff; border: 1px solid var(--line); border-radius: 6px; }
svg text { font: 11px system-ui, sans-serif; fill: var(--ink); }
svg text.track { text-anchor: end; }
svg text.axis { text-anchor: middle; fill: var(--muted); }
svg line.tick { stroke: #eef1f5; }
svg line.end { stroke: #b3261e; stroke-dasharray: 4 3; stroke-width: 1.5; }
svg g.kind rect { fill: var(--accent); }
.note { color: var(--muted); margin: 6px 0; }
.controls { display: flex; gap: 10px; align-items: center; margin: 6px 0; flex-wrap: wrap; }
.controls input { padding: 3px 6px; border: 1px solid var(--line); border-radius: 4px; min-width: 220px; }
.controls button { padding: 2px 10px; }
table { border-collapse: collapse; width: 100%; background: #fff; border: 1px solid var(--line); }
th, td { padding: 3px 8px; border-bottom: 1px solid #eef1f5; text-align: left; white-space: nowrap; }
td:first-child { white-space: normal; word-break: break-all; }
th { background: #f1f4f9; }
th button { all: unset; cursor: pointer; font-weight: 600; }
th button:focus-visible { outline: 2px solid var(--accent); }
th[aria-sort="ascending"] button::after { content: " \25B2"; }
th[aria-sort="descending"] button::after { content: " \25BC"; }
.number { text-align: right; font-variant-numeric: tabular-nums; }
footer { margin-top: 32px; color: var(--muted); font-size: 12px; }
)";

// Renders every table from the data: a page of rows at a time, sorted by the column whose
// header is clicked (numbers largest first, text A to Z; a second click turns it round),
// filtered by the text in the table's first column.
constexpr char kScript[] = R"(
(function () {
  'use strict';
  var PAGE_ROWS = 100;
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var formats = {
    text: function (v) { return v === null ? '' : String(v); },
    count: function (v) { return v === null ? '' : v.toLocaleString('en-US'); },
    us: function (v) {
      return v === null ? '' : (v / 1000).toLocaleString('en-US',
          {minimumFractionDigits: 1, maximumFractionDigits: 1});
    }
  };
  function element(name, className, text) {
    var e = document.createElement(name);
    if (className) { e.className = className; }
    if (text !== undefined) { e.textContent = text; }
    return e;
  }
  function makeTable(root, content) {
    var columns = content.columns, rows = content.rows;
    var order = rows.map(function (row, i) { return i; });
    var shown = order, page = 0, sortColumn = -1, descending = false, filter = '';
    var controls = element('div', 'controls');
    var search = element('input');
    search.type = 'search';
    search.placeholder = 'Filter by ' + columns[0].title.toLowerCase();
    search.setAttribute('aria-label', search.placeholder);
    var previous = element('button', 'previous', '\u2039 Previous');
    var next = element('button', 'next', 'Next \u203A');
    var status = element('span', 'status');
    controls.append(search, previous, next, status);
    var table = element('table');
    var headRow = table.createTHead().insertRow();
    var headers = columns.map(function (column, i) {
      var th = element('th', column.format === 'text' ? '' : 'number');
      th.scope = 'col';
      th.setAttribute('aria-sort', 'none');
      var button = element('button', '', column.title);
      button.type = 'button';
      button.addEventListener('click', function () { sortBy(i); });
      th.appendChild(button);
      headRow.appendChild(th);
      return th;
    });
    var body = table.createTBody();
    root.append(controls, table);

    function applyFilter() {
      var needle = filter.toLowerCase();
      shown = needle === '' ? order : order.filter(function (i) {
        return String(rows[i][0]).toLowerCase().indexOf(needle) !== -1;
      });
    }
    function sortBy(c) {
      descending = sortColumn === c ? !descending : columns[c].format !== 'text';
      sortColumn = c;
      var sign = descending ? -1 : 1;
      order = order.slice().sort(function (a, b) {
        var x = rows[a][c], y = rows[b][c];
        if (x === null || y === null) {  // blanks last, either way round
          return (x === null) - (y === null) || a - b;
        }
        return (x < y ? -sign : x > y ? sign : 0) || a - b;
      });
      headers.forEach(function (th, i) {
        th.setAttribute('aria-sort', i !== c ? 'none' : descending ? 'descending' : 'ascending');
      });
      applyFilter();
      page = 0;
      render();
    }
    function render() {
      var first = page * PAGE_ROWS, end = Math.min(shown.length, first + PAGE_ROWS);
      var fragment = document.createDocumentFragment();
      for (var r = first; r < end; ++r) {
        var row = rows[shown[r]], tr = element('tr');
        for (var c = 0; c < columns.length; ++c) {
          var format = columns[c].format;
          tr.appendChild(element('td', format === 'text' ? '' : 'number', formats[format](row[c])));
        }
        fragment.appendChild(tr);
      }
      body.replaceChildren(fragment);
      status.textContent = shown.length === 0 ? 'no rows' :
          'rows ' + (first + 1).toLocaleString('en-US') + '\u2013' + end.toLocaleString('en-US') +
          ' of ' + shown.length.toLocaleString('en-US');
      previous.disabled = page === 0;
      next.disabled = end >= shown.length;
    }
    previous.addEventListener('click', function () { if (page > 0) { --page; render(); } });
    next.addEventListener('click', function () {
      if ((page + 1) * PAGE_ROWS < shown.length) { ++page; render(); }
    });
    search.addEventListener('input', function () {
      filter = search.value;
      applyFilter();
      page = 0;
      render();
    });
    render();
  }
  makeTable(document.getElementById('kernel-names'), data.names);
  makeTable(document.getElementById('kernel-directories'), data.directories);
  document.documentElement.dataset.rendered = 'yes';
})();
)";

}  // namespace

// Builds the page from top to bottom as one string. A missing data directory does not stop it: the
// page says so and still carries its sections, with whatever the summary holds.
std::string FormatHtml(const Summary& s) {
  const std::string title = "vorkel-collect: " + Printable(s.data_path.string());
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      std::string(kPolicy) +
      "\">\n<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n<title>" +
      Escape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<header><h1>Collection in <code>" + Name(s.data_path.string()) + "</code></h1>\n";
  if (s.program) {
    html += "<p id=\"program\">Program: " + Escape(DescribeProgram(s)) + "</p>\n";
    // An empty text means there is nothing to tell, and the line is left out.
    if (const std::string stop = DescribeStop(s); !stop.empty()) {
      html += "<p id=\"stopped\">Stopped: " + Escape(stop) + "</p>\n";
    }
  }
  if (!s.data_path_exists) {
    html += "<p>The data directory does not exist.</p>\n";
  }
  html += "<p id=\"manifest\">Manifest: " + Escape(DescribeManifest(s)) + "</p></header>\n";
  const Timeline timeline = MakeTimeline(s);
  html += TotalsSection(s) + WarningsSection(s) + TimelineSection(s, timeline) + KindsSection(s);
  // The div stays empty until kScript finds it by its id and puts the table in; the same holds for
  // kernel-directories below.
  html += "<section id=\"names\"><h2>Kernel names: " + std::to_string(s.by_kernel.size()) +
          "</h2><div id=\"kernel-names\"></div></section>\n";
  html +=
      "<section id=\"directories\"><h2>Kernel directories: " + std::to_string(s.kernels.size()) +
      "</h2><p class=\"note\">In launch order until a column is chosen; times from the "
      "collector's start.</p><div id=\"kernel-directories\"></div></section>\n";
  html += "<noscript><p>The tables need script, which this page keeps inline.</p></noscript>\n";
  // The keys names and directories are the ones kScript reads.
  const Json data = {{"names", NameTable(s)},
                     {"directories", DirectoryTable(s, timeline.origin_ns)}};
  // The order matters: an inline script runs as soon as the browser has read it, so the two divs
  // and the data element must already stand before it. The application/json type keeps the browser
  // from running the data as code.
  html += "<script type=\"application/json\" id=\"report-data\">" + EmbeddedJson(data) +
          "</script>\n<script>" + kScript + "</script>\n";
  // VORKEL_VERSION must be a string literal, as it is joined to its neighbours by the compiler.
  // The std::string around them makes the following + join texts, which two plain literals cannot
  // do.
  html += std::string("<footer>Made by vorkel-collect " VORKEL_VERSION " from the data directory") +
          (s.run ? " and its manifest" : "") +
          "; the JSON summary (--json) holds every item.</footer>\n</body>\n</html>\n";
  return html;
}

}  // namespace vorkel::launcher
