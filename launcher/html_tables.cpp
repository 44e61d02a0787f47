/*
 * Turns the summary's kernel groups and directories into one JSON document with a "names" and a
 * "directories" table. Each table is an object of column descriptions and rows, and EmbeddedJson
 * then makes the serialised text fit for a script element.
 */
#include "launcher/html_tables.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "launcher/json_values.h"
#include "launcher/words.h"

namespace vorkel::launcher {

namespace {

using Json = nlohmann::json;

// Each inner pair starts with a string, so the JSON library reads the braces as an object and not
// as an array.
Json Column(const char* title, const char* format) {
  return {{"title", title}, {"format", format}};
}

// A row is a plain array matched to its column by position, so a change to the values needs the
// same change in the columns below. Times stay in nanoseconds here, though their column's format
// is "us".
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

Json DirectoryTable(const Summary& s, int64_t origin_ns) {
  Json rows = Json::array();
  for (const KernelDirectory& k : s.kernels) {
    // Stays empty for a launch without a recorded start and then becomes null; a start of 5000
    // with an origin of 2000 gives 3000.
    std::optional<int64_t> start;
    if (k.start_ns) {
      start = *k.start_ns - origin_ns;
    }
    // Absent values are written as null, not as an empty string or zero: the launch counter of an
    // unnamed directory, an empty stream or an empty status.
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
  // Compact output with UTF-8 kept as it is; invalid bytes become the replacement character, where
  // the default handler would throw.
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

}  // namespace

std::string TableData(const Summary& s, int64_t origin_ns) {
  const Json data = {{"names", NameTable(s)}, {"directories", DirectoryTable(s, origin_ns)}};
  return EmbeddedJson(data);
}

}  // namespace vorkel::launcher
