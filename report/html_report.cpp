/*
 * Builds the whole report page as one string, appended from top to bottom out of a Summary. The
 * section helpers return closed HTML fragments and keep no state, so FormatHtml alone fixes their
 * order. The two tables are left as empty elements, which the inline script fills from JSON; the
 * rest is finished HTML or SVG. The time line is computed once and its origin handed to the
 * tables' data, so that start times in both count from the same moment.
 */
#include "report/html_report.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "contract/data_layout.h"
#include "report/format.h"
#include "report/html_assets.h"
#include "report/html_tables.h"
#include "report/html_text.h"
#include "report/html_timeline.h"
#include "report/timeline.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

// Beyond this many items a warning's list is cut short on the page; the JSON summary has all.
constexpr size_t kWarningItemsShown = 20;

// ---- Header, totals and warnings: plain HTML, there without script.

std::string Card(const std::string& key, const std::string& value, const std::string& label) {
  // The key goes into the attribute as it is, so callers pass plain literals; value and label are
  // escaped here, so callers pass them raw.
  return "<div class=\"card\" data-total=\"" + key + "\"><div class=\"value\">" +
         HtmlEscape(value) + "</div><div class=\"label\">" + HtmlEscape(label) + "</div></div>\n";
}

std::string TotalsSection(const Summary& s) {
  const Totals& t = s.totals;
  std::string html = "<section id=\"totals\"><h2>Totals</h2><div class=\"cards\">\n";
  html += Card("launches", std::to_string(t.launches), t.launches == 1 ? "launch" : "launches");
  html += Card("collected", std::to_string(t.collected), "collected");
  html += Card("files", std::to_string(t.files), t.files == 1 ? "log file" : "log files");
  html += Card("trace_bytes", Size(t.trace_bytes), "of traces");
  html += Card("disk_bytes", Size(t.disk_bytes), "on disk");
  // The parentheses keep the size on both labels: without them the + would bind to the plural
  // alone.
  html += Card(
      "binaries", std::to_string(s.binaries.size()),
      (s.binaries.size() == 1 ? "device binary, " : "device binaries, ") + Size(t.binary_bytes));
  html += Card("kernel_names", std::to_string(s.by_kernel.size()),
               s.by_kernel.size() == 1 ? "kernel name" : "kernel names");
  if (s.run) {
    html += Card("streams", std::to_string(s.by_stream.size()),
                 s.by_stream.size() == 1 ? "stream" : "streams");
  }
  // With nothing timed the card is left out, since a duration of zero would read as a measurement.
  if (t.timed_launches > 0) {
    html += Card("launch_ns", Duration(t.launch_ns),
                 "in " + Count(t.timed_launches, "launch call", "launch calls"));
  }
  if (t.synchronisations > 0) {
    html += Card("synchronisation_ns", Duration(t.synchronisation_ns),
                 "in " + Count(t.synchronisations, "synchronisation", "synchronisations"));
  }
  if (s.run && t.collections > 0) {
    // The collector's own cost, as the text summary tells it.
    html += Card("collection_ns", Duration(t.collection_ns),
                 "the collector's, in " + Count(t.collections, "collection", "collections"));
    // The figure is optional, so it is tested before it is dereferenced; the "~" marks it as
    // approximate, as only one call in launch_path_every was measured.
    if (t.launch_path_ns) {
      html += Card("launch_path_ns", "~" + Duration(*t.launch_path_ns),
                   "the collector's, in the launch calls (one in " +
                       std::to_string(t.launch_path_every) + " measured)");
    }
  }
  return html + "</div></section>\n";
}

std::string WarningsSection(const Summary& s) {
  // The section keeps its id when there is nothing to warn of, so the page has a "warnings"
  // element either way.
  if (s.warnings.empty()) {
    return "<section id=\"warnings\"><h2>Warnings: none</h2></section>\n";
  }
  std::string html =
      "<section id=\"warnings\"><h2>Warnings: " + std::to_string(s.warnings.size()) + "</h2>\n";
  for (const Warning& w : s.warnings) {
    html += "<details class=\"warning\" data-kind=\"" + HtmlEscape(w.kind) + "\"><summary>" +
            HtmlEscape(w.message) + "</summary>";
    if (!w.items.empty()) {
      html += "<ul>";
      // Of 25 items the first 20 are listed and the line after them says "and 5 more"; exactly 20
      // items get no such line.
      for (size_t i = 0; i < w.items.size() && i < kWarningItemsShown; ++i) {
        html += "<li>" + HtmlName(w.items[i]) + "</li>";
      }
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

// ---- Trace bytes by kind of log file.

// The kind of simulator log a kernel log file is of (its index in layout::kLogKinds), or the
// number of kinds when it is of none.
size_t LogKind(const std::string& file) {
  constexpr size_t kKinds = std::size(layout::kLogKinds);
  // The first kind whose text occurs anywhere in the name wins, so the order of kLogKinds matters
  // if one kind's text contains another's.
  for (size_t i = 0; i < kKinds; ++i) {
    if (file.find(layout::kLogKinds[i]) != std::string::npos) {
      return i;
    }
  }
  return kKinds;
}

std::string KindsSection(const Summary& s) {
  constexpr size_t kKinds = std::size(layout::kLogKinds);
  // One slot for each kind and a last one for files of no kind, which is where LogKind's "none"
  // result, kKinds, points.
  std::vector<uint64_t> bytes(kKinds + 1, 0);
  for (const KernelDirectory& k : s.kernels) {
    for (const FileEntry& f : k.files) {
      bytes[LogKind(f.name)] += f.size;
    }
  }
  // At least 1, so that a run without traces divides by one and draws empty bars instead of
  // computing 0/0; the total below is guarded likewise.
  const uint64_t largest = std::max<uint64_t>(*std::max_element(bytes.begin(), bytes.end()), 1);
  const uint64_t total = std::max<uint64_t>(s.totals.trace_bytes, 1);
  // The known kinds keep their rows even at zero bytes; "other files" gets one only when it has
  // bytes.
  const size_t rows = bytes[kKinds] > 0 ? kKinds + 1 : kKinds;
  constexpr double kBarsLabel = 190;
  constexpr double kBarsWidth = 560;
  constexpr double kBarsRow = 26;
  std::string svg = "<svg id=\"kinds-svg\" role=\"img\" viewBox=\"0 0 " +
                    OneDecimal(kBarsLabel + kBarsWidth + 170) + " " +
                    OneDecimal(kBarsRow * static_cast<double>(rows) + 6) +
                    "\" aria-label=\"trace bytes per kind of log file\">\n";
  for (size_t i = 0; i < rows; ++i) {
    const std::string kind = i < kKinds ? std::string(layout::kLogKinds[i]) : "other files";
    const double y = kBarsRow * static_cast<double>(i) + 4;
    // Bars are scaled to the largest kind, percentages to the summary's total. With 100 bytes, a
    // largest kind of 400 and a total of 800, the bar is 0.25 * 560 = 140 units wide and the label
    // says 12.5%.
    const double width = static_cast<double>(bytes[i]) / static_cast<double>(largest) * kBarsWidth;
    const std::string value =
        Size(bytes[i]) + " (" +
        OneDecimal(100.0 * static_cast<double>(bytes[i]) / static_cast<double>(total)) + "%)";
    // A kind with any bytes gets a bar at least 1 unit wide, so that it stays visible beside a far
    // larger one; a kind with none gets width 0.
    svg += "<g class=\"kind\" data-kind=\"" + HtmlEscape(kind) + "\" data-bytes=\"" +
           std::to_string(bytes[i]) + "\"><text x=\"" + OneDecimal(kBarsLabel - 8) + "\" y=\"" +
           OneDecimal(y + 14) + "\" class=\"track\">" + HtmlEscape(kind) + "</text><rect x=\"" +
           OneDecimal(kBarsLabel) + "\" y=\"" + OneDecimal(y) + "\" width=\"" +
           OneDecimal(std::max(width, bytes[i] > 0 ? 1.0 : 0.0)) + "\" height=\"18\"><title>" +
           HtmlEscape(kind + ": " + Bytes(bytes[i])) + "</title></rect><text x=\"" +
           OneDecimal(kBarsLabel + width + 6) + "\" y=\"" + OneDecimal(y + 14) +
           "\" class=\"value\">" + HtmlEscape(value) + "</text></g>\n";
  }
  return "<section id=\"kinds\"><h2>Trace bytes per kind of log file</h2>\n" + svg +
         "</svg></section>\n";
}

}  // namespace

std::string FormatHtml(const Summary& s) {
  const std::string title = "vorkel-collect: " + Printable(s.data_path.string());
  // The policy stands before the style and the script because a browser applies a policy given in
  // a meta element only to what follows it. It is inserted unescaped, so it must hold no double
  // quote.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      std::string(kPagePolicy) +
      "\">\n<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n<title>" +
      HtmlEscape(title) + "</title>\n<style>" + kPageStyle + "</style>\n</head>\n<body>\n";
  html += "<header><h1>Collection in <code>" + HtmlName(s.data_path.string()) + "</code></h1>\n";
  if (s.program) {
    html += "<p id=\"program\">Program: " + HtmlEscape(DescribeProgram(s)) + "</p>\n";
    // An empty description means there is no stop to tell of, and the paragraph is dropped.
    if (const std::string stop = DescribeStop(s); !stop.empty()) {
      html += "<p id=\"stopped\">Stopped: " + HtmlEscape(stop) + "</p>\n";
    }
  }
  if (!s.data_path_exists) {
    html += "<p>The data directory does not exist.</p>\n";
  }
  html += "<p id=\"manifest\">Manifest: " + HtmlEscape(DescribeManifest(s)) + "</p></header>\n";
  // What happened first, above the fold: the warnings, the totals and the kernels by name;
  // then the time line, the kinds of log file and every kernel directory.
  const Timeline timeline = MakeTimeline(s);
  html += WarningsSection(s) + TotalsSection(s);
  // The count is in the heading itself, so it shows even when script is off and the element below
  // stays empty.
  html += "<section id=\"names\"><h2>Kernel names: " + std::to_string(s.by_kernel.size()) +
          "</h2><div id=\"kernel-names\"></div></section>\n";
  html += TimelineSection(s, timeline) + KindsSection(s);
  html +=
      "<section id=\"directories\"><h2>Kernel directories: " + std::to_string(s.kernels.size()) +
      "</h2><p class=\"note\">In launch order until a column is chosen; times from the "
      "collector's start.</p><div id=\"kernel-directories\"></div></section>\n";
  html += "<noscript><p>The tables need script, which this page keeps inline.</p></noscript>\n";
  // The JSON type keeps the browser from running the data. It is not passed through HtmlEscape,
  // because entities are not decoded inside a script element; TableData keeps "<" out instead.
  // Both elements come after the ones the script fills, which are thus already parsed when it
  // runs.
  html += "<script type=\"application/json\" id=\"report-data\">" +
          TableData(s, timeline.origin_ns) + "</script>\n<script>" + kPageScript + "</script>\n";
  // The std::string is needed because the conditional yields a plain pointer, which cannot be
  // added to a literal. VORKEL_VERSION must be a string literal itself, to join its neighbours.
  html += std::string("<footer>Made by vorkel-collect " VORKEL_VERSION " from the data directory") +
          (s.run ? " and its manifest" : "") +
          "; the JSON summary (--json) holds every item.</footer>\n</body>\n</html>\n";
  return html;
}

}  // namespace vorkel::launcher
