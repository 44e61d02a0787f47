// The comparison of two runs (report/diff.h) as text for people and as JSON for scripts.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "report/diff.h"
#include "report/json_values.h"
#include "report/saturating.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

// "add_custom#1": the kernel name and how many launches of it came before.
std::string KeyText(const LaunchKey& key) {
  // The number after "#" is the key's nth as it stands, counted from zero, so the first launch of
  // a kernel ends in "#0".
  return KernelLabel(key.kernel, key.unnamed) + "#" + std::to_string(key.nth);
}

// std::to_string writes the minus sign itself, so only a positive number needs a sign added: 5
// gives "+5", -5 gives "-5" and 0 stays "0".
std::string Signed(int64_t n) {
  return (n > 0 ? "+" : "") + std::to_string(n);
}

std::string Percent(const std::optional<double>& pct) {
  // An absent percentage is told as a word, which keeps it apart from a real "+0.0%".
  if (!pct) {
    return "new";
  }
  char text[32];
  // The plus flag forces a sign and "%%" prints one percent sign, so 12.34 becomes "+12.3%".
  // snprintf stops at the buffer's size and ends the text with a null, so an extreme value is cut
  // rather than written past the end.
  std::snprintf(text, sizeof text, "%+.1f%%", *pct);
  return text;
}

// The test is whether a size is present, not whether it is zero: an empty log file still goes
// through Bytes, and "none" stands only for a side without a size.
std::string SizeOrNone(const std::optional<uint64_t>& bytes) {
  return bytes ? Bytes(*bytes) : std::string("none");
}

// The first `limit` entries of `list`, each as `line` gives it, and how many more there are.
template <typename T, typename Line>
void AppendBounded(std::string& out, const std::vector<T>& list, size_t limit, Line&& line) {
  // Both bounds are needed, as the list may be shorter than the limit. A limit of 0 lists nothing
  // and leaves only the closing line.
  for (size_t i = 0; i < list.size() && i < limit; ++i) {
    out += "    " + line(list[i]) + "\n";
  }
  // The subtraction is unsigned, so it must stay behind this test. With 12 entries and a limit of
  // 10, ten are listed and the last line says "2 more".
  if (list.size() > limit) {
    out += "    ... and " + std::to_string(list.size() - limit) +
           " more (--diff-limit N lists more)\n";
  }
}

void AppendKernels(std::string& out, const char* heading, const std::vector<ComparedKernel>& list,
                   size_t limit) {
  // An empty list gets no heading; the "kernels:" line that FormatComparisonText writes first
  // already gives its count as 0.
  if (list.empty()) {
    return;
  }
  out += std::string("  ") + heading + ":\n";
  AppendBounded(out, list, limit, [](const ComparedKernel& k) {
    return KeyText(k.key) + "  " + Printable(k.directory) + "  " + Size(k.bytes);
  });
}

// "alpha#0  alpha_0 -> alpha_1  core0_instr_log.dump": which log file of which launch.
std::string ChangedFile(const SizeChange& change) {
  // Run B's directory is added only when its name differs from run A's, so the usual line stays
  // short.
  return KeyText(change.key) + "  " + Printable(change.a_directory) +
         (change.a_directory == change.b_directory ? std::string()
                                                   : " -> " + Printable(change.b_directory)) +
         "  " + Printable(change.file);
}

// One line for one kernel name: launches and trace bytes, each with an arrow only when the two
// runs disagree, then what differs, for example "launches 4 -> 5".
std::string NameLine(const NameTotals& t) {
  std::string line =
      KernelLabel(t.kernel, t.unnamed) + "  launches " + std::to_string(t.a_launches) +
      (t.a_launches == t.b_launches ? "" : " -> " + std::to_string(t.b_launches)) + "; traces " +
      Size(t.a_bytes) + (t.a_bytes == t.b_bytes ? "" : " -> " + Size(t.b_bytes)) + "; ";
  // The verdict rests on these four counts alone; the byte totals written earlier in the line do
  // not enter it.
  if (t.only_a + t.only_b + t.sizes_changed + t.contents_changed == 0) {
    return line + "the same";
  }
  // Only the counts above zero are collected, in a fixed order, so the loop below can put commas
  // between them without knowing which are present.
  std::vector<std::string> what;
  if (t.sizes_changed > 0) {
    what.push_back(Count(t.sizes_changed, "size changed", "sizes changed"));
  }
  if (t.contents_changed > 0) {
    what.push_back(Count(t.contents_changed, "content changed", "contents changed"));
  }
  if (t.only_a > 0) {
    what.push_back(std::to_string(t.only_a) + " only in A");
  }
  if (t.only_b > 0) {
    what.push_back(std::to_string(t.only_b) + " only in B");
  }
  for (size_t i = 0; i < what.size(); ++i) {
    line += (i > 0 ? ", " : "") + what[i];
  }
  return line;
}

// The heading is repeated on each line, so an empty list writes nothing at all. These lists take
// no limit, unlike the kernels and log files.
void AppendBinaries(std::string& out, const char* heading,
                    const std::vector<ComparedBinary>& list) {
  for (const ComparedBinary& b : list) {
    out += std::string("    ") + heading + ": " + Printable(b.name) + " (" + Size(b.size) +
           ", content " + b.hash + ")\n";
  }
}

// The manifest's own line is used only when the run has a manifest; otherwise the text says that
// the directory was the only source.
std::string RunLine(const char* which, const ComparedRun& r) {
  return std::string("  ") + which + ": " + Printable(r.path.string()) + "\n     " +
         (r.manifest ? "manifest: " + r.manifest_line
                     : std::string("no manifest; read from the "
                                   "directory alone")) +
         "\n     " + Count(r.launches, "launch", "launches") + ", " +
         Count(r.kernels, "kernel directory", "kernel directories") + ", " + Size(r.trace_bytes) +
         " of traces, " + Count(r.binaries, "device binary", "device binaries") + "\n";
}

// With `sizes` set, both ends are written as sizes and the difference in plain bytes. As counts,
// 10 and 12 give "10 -> 12 (+2)", and 12 twice gives "12, the same".
std::string Change(uint64_t a, uint64_t b, bool sizes) {
  // The inputs are unsigned, so a bare b - a would wrap round whenever run B has less; the signed
  // delta carries the direction.
  const int64_t delta = SignedChange(a, b);
  const std::string from = sizes ? Size(a) : std::to_string(a);
  const std::string to = sizes ? Size(b) : std::to_string(b);
  if (delta == 0) {
    return from + ", the same";
  }
  return from + " -> " + to + " (" + (sizes ? Signed(delta) + " bytes" : Signed(delta)) + ")";
}

using Json = nlohmann::ordered_json;

Json KeyJson(const LaunchKey& key) {
  // The library makes an object of a braced list only when each element is a pair that starts with
  // a string; one element of another shape would turn the whole into an array. An unnamed kernel
  // is written as null, so it cannot be taken for a kernel with an empty name.
  return {{"kernel", key.unnamed ? Json() : Json(key.kernel)},
          {"unnamed", key.unnamed},
          {"nth", key.nth}};
}

Json KernelsJson(const std::vector<ComparedKernel>& list) {
  // Starting from an explicit array makes an empty list come out as [], where a default value
  // would come out as null.
  Json array = Json::array();
  for (const ComparedKernel& k : list) {
    Json item = KeyJson(k.key);
    item["directory"] = k.directory;
    item["bytes"] = k.bytes;
    array.push_back(std::move(item));
  }
  return array;
}

Json BinariesJson(const std::vector<ComparedBinary>& list) {
  Json array = Json::array();
  for (const ComparedBinary& b : list) {
    array.push_back({{"name", b.name}, {"size", b.size}, {"hash", b.hash}});
  }
  return array;
}

Json RunJson(const ComparedRun& r) {
  return {{"path", r.path.string()},       {"manifest", r.manifest},       {"launches", r.launches},
          {"kernels", r.kernels},          {"trace_bytes", r.trace_bytes}, {"binaries", r.binaries},
          {"binary_bytes", r.binary_bytes}};
}

}  // namespace

// The limit applies to each bounded list separately, while the counts in the headings come from
// the full lists. Nothing is sorted here: entries appear in the order in which the Comparison
// holds them.
std::string FormatComparisonText(const Comparison& c, size_t limit) {
  std::string out =
      "vorkel-collect: comparison of two runs\n" + RunLine("A", c.a) + RunLine("B", c.b);
  out += "  kernels: " + std::to_string(c.matched) +
         " matched by kernel name and launch of that name, " + std::to_string(c.only_a.size()) +
         " only in A, " + std::to_string(c.only_b.size()) + " only in B\n";
  AppendKernels(out, "only in A", c.only_a, limit);
  AppendKernels(out, "only in B", c.only_b, limit);
  char threshold[32];
  // "%g" drops trailing zeros, so a threshold of 5.0 reads "5%" and 0.5 reads "0.5%".
  std::snprintf(threshold, sizeof threshold, "%g%%", c.threshold_pct);
  out += "  trace sizes: " + Count(c.changed.size(), "log file changed", "log files changed") +
         " by more than " + threshold;
  if (c.within_threshold > 0) {
    out += ", " + std::to_string(c.within_threshold) + " more within it";
  }
  // The heading promises an order that this function does not create; c.changed must already be
  // sorted that way.
  out += c.changed.empty() ? "\n" : ", the largest change first:\n";
  AppendBounded(out, c.changed, limit, [](const SizeChange& change) {
    return ChangedFile(change) + "  " + SizeOrNone(change.a_bytes) + " -> " +
           SizeOrNone(change.b_bytes) + "  " + Signed(change.delta) + " (" +
           Percent(change.relative_pct) + ")";
  });
  out += "  trace contents: " +
         Count(c.contents.size(), "log file of the same size differs",
               "log files of the same size differ") +
         (c.contents.empty() ? "\n" : ":\n");
  // These files have the same size in both runs, so one size is enough and the two hashes show the
  // difference.
  AppendBounded(out, c.contents, limit, [](const SizeChange& change) {
    return ChangedFile(change) + "  " + SizeOrNone(change.a_bytes) + "  content " + change.a_hash +
           " -> " + change.b_hash;
  });
  out += "  kernel names: " + std::to_string(c.names.size()) + (c.names.empty() ? "\n" : ":\n");
  AppendBounded(out, c.names, limit, NameLine);
  out += "  device binaries: " + std::to_string(c.binaries_same) + " the same by content, " +
         std::to_string(c.binaries_only_a.size()) + " only in A, " +
         std::to_string(c.binaries_only_b.size()) + " only in B\n";
  AppendBinaries(out, "only in A", c.binaries_only_a);
  AppendBinaries(out, "only in B", c.binaries_only_b);
  out += "  totals: launches " + Change(c.a.launches, c.b.launches, false) + "; traces " +
         Change(c.a.trace_bytes, c.b.trace_bytes, true) + "; device binaries " +
         Change(c.a.binaries, c.b.binaries, false) + "\n";
  // The verdict is taken from the Comparison, not worked out from the text above; the JSON's
  // "different" uses the same call, so the two forms agree.
  out += c.Different() ? "  result: the runs differ\n" : "  result: the same\n";
  return out;
}

namespace {

// Which log file of which launch changed, as the JSON's lists of changes begin.
Json ChangedFileJson(const SizeChange& change) {
  // Both directories are written even when they are equal, unlike in the text, so a script finds
  // the same fields in each entry. The callers append their own fields after these.
  Json item = KeyJson(change.key);
  item["a_directory"] = change.a_directory;
  item["b_directory"] = change.b_directory;
  item["file"] = change.file;
  return item;
}

}  // namespace

// No limit is taken, so the lists are complete, and names go in raw, without Printable, as the
// JSON writer does its own escaping.
std::string FormatComparisonJson(const Comparison& c) {
  Json changed = Json::array();
  for (const SizeChange& change : c.changed) {
    Json item = ChangedFileJson(change);
    item["a_bytes"] = ValueOrNull<Json>(change.a_bytes);
    item["b_bytes"] = ValueOrNull<Json>(change.b_bytes);
    item["delta"] = change.delta;
    item["relative_pct"] = ValueOrNull<Json>(change.relative_pct);
    changed.push_back(std::move(item));
  }
  Json contents = Json::array();
  for (const SizeChange& change : c.contents) {
    Json item = ChangedFileJson(change);
    item["bytes"] = ValueOrNull<Json>(change.a_bytes);
    item["a_hash"] = change.a_hash;
    item["b_hash"] = change.b_hash;
    contents.push_back(std::move(item));
  }
  Json names = Json::array();
  for (const NameTotals& t : c.names) {
    names.push_back({{"kernel", t.unnamed ? Json() : Json(t.kernel)},
                     {"unnamed", t.unnamed},
                     {"a_launches", t.a_launches},
                     {"b_launches", t.b_launches},
                     {"a_bytes", t.a_bytes},
                     {"b_bytes", t.b_bytes},
                     {"only_in_a", t.only_a},
                     {"only_in_b", t.only_b},
                     {"sizes_changed", t.sizes_changed},
                     {"contents_changed", t.contents_changed}});
  }
  // The ordered JSON type keeps the fields in the order written here. The three arrays built above
  // are moved in and must not be used afterwards.
  const Json document = {
      {"version", VORKEL_VERSION},
      {"a", RunJson(c.a)},
      {"b", RunJson(c.b)},
      {"different", c.Different()},
      {"threshold_pct", c.threshold_pct},
      {"matched", c.matched},
      {"only_in_a", KernelsJson(c.only_a)},
      {"only_in_b", KernelsJson(c.only_b)},
      {"changed", std::move(changed)},
      {"within_threshold", c.within_threshold},
      {"contents", std::move(contents)},
      {"kernel_names", std::move(names)},
      {"binaries",
       {{"same", c.binaries_same},
        {"only_in_a", BinariesJson(c.binaries_only_a)},
        {"only_in_b", BinariesJson(c.binaries_only_b)}}},
  };
  // By default the library throws on text that is not valid UTF-8, which a path or a name may
  // hold; the replace handler writes a replacement character instead. The other arguments indent
  // by two spaces and leave non-ASCII characters unescaped.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vorkel::launcher
