#include "report/html_tables.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "report/json_values.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

using Json = nlohmann::json;

Json Column(const char* title, const char* format) {
  return {{"title", title}, {"format", format}};
}

// Appends a JSON value's text to the page's data: no "<" in it, so that no name can end the
// script element that holds it.
void AppendSafe(std::string& out, const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
}

// One table, {"columns": [...], "rows": [...]}, a row at a time: for a run of a hundred
// thousand launches, a tree of JSON values of every row would take more memory than all the
// rest of the page.
template <typename Items, typename Row>
void AppendTable(std::string& out, const Json& columns, const Items& items, Row&& row) {
  out += "{\"columns\":";
  AppendSafe(out, columns);
  out += ",\"rows\":[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendSafe(out, row(item));
  }
  out += "]}";
}

}  // namespace

std::string TableData(const Summary& s, int64_t origin_ns) {
  std::string out = "{\"names\":";
  AppendTable(out,
              {Column("Kernel", "text"), Column("Launches", "count"), Column("Collected", "count"),
               Column("Trace bytes", "count"), Column("Largest trace", "count"),
               Column("Launch calls (us)", "us"), Column("Longest call (us)", "us")},
              s.by_kernel, [](const Group& g) {
                return Json{KernelLabel(g.name, g.unnamed),
                            g.launches,
                            g.collected,
                            g.bytes,
                            g.largest,
                            g.launch_ns,
                            g.longest_ns};
              });
  out += ",\"directories\":";
  AppendTable(
      out,
      {Column("Directory", "text"), Column("Kernel", "text"), Column("Launch", "count"),
       Column("Stream", "text"), Column("Log files", "count"), Column("Trace bytes", "count"),
       Column("Start (us)", "us"), Column("Launch call (us)", "us"), Column("Status", "text")},
      s.kernels, [origin_ns](const KernelDirectory& k) {
        std::optional<int64_t> start;
        if (k.start_ns) {
          start = *k.start_ns - origin_ns;
        }
        return Json{Printable(k.directory),
                    KernelLabel(k.kernel, k.unnamed),
                    k.unnamed ? Json() : Json(k.counter),
                    k.stream.empty() ? Json() : Json(Printable(k.stream)),
                    k.files.size(),
                    k.size,
                    ValueOrNull<Json>(start),
                    ValueOrNull<Json>(k.duration_ns),
                    k.status.empty() ? Json() : Json(Printable(k.status))};
      });
  return out + "}";
}

}  // namespace vorkel::launcher
