/*
 * Turns a finished Summary into one JSON text for scripts. FormatJson is the single entry point:
 * it has one helper build each nested section, places the returned values in a document under
 * fixed keys, and serialises that document once at the end. The helpers share no state and only
 * read what they are given, so their order matters only for the order of the keys in the output.
 * Missing values become null through the templates of json_values.h or an explicit empty Json, so
 * the keys of a section stay present whether or not a value is known.
 */
#include "report/json_summary.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "report/json_values.h"

namespace vorkel::launcher {

namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order they are written

Json JsonFiles(const std::vector<FileEntry>& files) {
  // Made an array explicitly because a default Json is null: with no files the loop adds nothing,
  // and the document must still hold [] for a reader to iterate over.
  Json array = Json::array();
  for (const FileEntry& f : files) {
    // The library reads a braced list as an object when each element is a pair that starts with a
    // string, so this appends {"name": ..., "size": ...}. An element that breaks that pattern
    // would silently turn the whole entry into nested arrays.
    array.push_back({{"name", f.name}, {"size", f.size}});
  }
  return array;
}

// Gives "size" and "stored" apart because a compressed file takes less room than its trace. For a
// manifest record with bytes 4096 and stored 900 both numbers appear; when the record has no
// stored figure, ReadKernel repeats the size, so the two are equal.
Json JsonKernelFiles(const std::vector<FileEntry>& files) {
  Json array = Json::array();
  for (const FileEntry& f : files) {
    array.push_back({{"name", f.name},
                     {"size", f.size},
                     {"stored", f.stored},
                     {"state", TextOrNull<Json>(f.state)},
                     {"cause", TextOrNull<Json>(f.cause)}});
  }
  return array;
}

Json JsonKernels(const std::vector<KernelDirectory>& kernels) {
  Json array = Json::array();
  for (const KernelDirectory& k : kernels) {
    // An unnamed launch has null for both kernel and counter, since ReadKernel leaves those fields
    // unset and their defaults would look like real values. Optional numbers are tested for
    // presence, not for zero: a sequence of 0 is written as 0, and only an absent one as null.
    // Both arms of each conditional are wrapped in Json because they need a common type.
    array.push_back({{"directory", k.directory},
                     {"kernel", k.unnamed ? Json() : Json(k.kernel)},
                     {"counter", k.unnamed ? Json() : Json(k.counter)},
                     {"size", k.size},
                     {"empty", k.Empty()},
                     {"unterminated", k.unterminated},
                     {"files", JsonKernelFiles(k.files)},
                     {"unnamed", k.unnamed},
                     {"dropped", k.Dropped()},
                     {"sequence", ValueOrNull<Json>(k.sequence)},
                     {"stream", TextOrNull<Json>(k.stream)},
                     {"api", TextOrNull<Json>(k.api)},
                     {"collected_by", TextOrNull<Json>(k.collected_by)},
                     {"duration_ns", ValueOrNull<Json>(k.duration_ns)},
                     {"start_ns", ValueOrNull<Json>(k.start_ns)},
                     {"status", TextOrNull<Json>(k.status)},
                     {"descendants", k.descendants},
                     {"disk_bytes", k.disk}});
  }
  return array;
}

// Serves both groupings: `key` names the field that holds the group's name, "kernel" or "stream"
// as FormatJson passes it. An unnamed group has null there, which keeps it apart from a group
// whose name is a text.
Json JsonGroups(const std::vector<Group>& groups, const char* key, bool synchronisations) {
  Json array = Json::array();
  for (const Group& g : groups) {
    Json group = {{key, g.unnamed ? Json() : Json(g.name)},
                  {"launches", g.launches},
                  {"collected", g.collected},
                  {"bytes", g.bytes},
                  {"largest", g.largest},
                  {"launch_ns", g.launch_ns},
                  {"longest_ns", g.longest_ns}};
    if (synchronisations) {
      // Added after the object is built, so it comes last in the entry. Without the flag the key
      // is absent, not null or 0.
      group["synchronisations"] = g.synchronisations;
    }
    array.push_back(std::move(group));
  }
  return array;
}

// Plain counters are written even when they are 0; only the two optional durations can be null.
// The key launch_path_one_in carries the field launch_path_every.
Json JsonTotals(const Totals& t) {
  return {{"launches", t.launches},
          {"kernels", t.kernels},
          {"collected", t.collected},
          {"unnamed", t.unnamed},
          {"filtered", t.filtered},
          {"files", t.files},
          {"dropped_sections", t.dropped_sections},
          {"trace_bytes", t.trace_bytes},
          {"binary_bytes", t.binary_bytes},
          {"disk_bytes", t.disk_bytes},
          {"timed_launches", t.timed_launches},
          {"launch_ns", t.launch_ns},
          {"synchronisations", t.synchronisations},
          {"synchronisation_ns", t.synchronisation_ns},
          {"collections", t.collections},
          {"collection_ns", t.collection_ns},
          {"launch_path_ns", ValueOrNull<Json>(t.launch_path_ns)},
          {"launch_path_sampled", t.launch_path_sampled},
          {"launch_path_one_in", t.launch_path_every},
          {"program_ns", ValueOrNull<Json>(t.program_ns)}};
}

Json JsonRun(const std::optional<RunRecord>& run) {
  // No run record gives null for the whole section, so a script has to test "manifest" before it
  // reads a key inside it.
  if (!run) {
    return nullptr;
  }
  // Starts as an object so that a run with nothing left over gives {} and not null.
  Json left_over = Json::object();
  for (const auto& [log, n] : run->left_over) {
    left_over[log] = n;
  }
  // Three nested objects are null as a whole when their part is absent: found_order when its order
  // is empty, end when there is no end trigger, unwritten when no such record was read. The
  // uncollected count therefore appears only inside end, and a missing end is not mistaken for one
  // with 0 uncollected.
  return {{"path", run->manifest.string()},
          {"pid", run->pid},
          {"host", run->host},
          {"start", run->start},
          {"version", run->version},
          {"section_order", run->section_order},
          {"found_order", run->found_order.empty()
                              ? Json()
                              : Json{{"order", run->found_order}, {"found_by", run->found_by}}},
          {"argv", run->argv},
          {"end", run->end_trigger
                      ? Json{{"trigger", *run->end_trigger}, {"uncollected", run->uncollected}}
                      : Json()},
          {"collections", run->collections},
          {"device_synchronisations", run->device_synchronisations},
          {"left_over", std::move(left_over)},
          {"runs", run->runs},
          {"torn_last_line", run->torn_last_line},
          {"unwritten", run->unwritten ? Json{{"cause", TextOrNull<Json>(run->unwritten->cause)},
                                              {"reason", run->unwritten->reason},
                                              {"resumed", run->unwritten->resumed},
                                              {"waiting", run->unwritten->waiting},
                                              {"left_out", run->unwritten->left_out}}
                                       : Json()}};
}

Json JsonOtherRuns(const std::vector<OtherRun>& others) {
  Json array = Json::array();
  for (const OtherRun& o : others) {
    // Here "kernels" is a number, unlike the list of the same name at the top level. ChooseRun
    // takes it from the kernel records of the other process's block, which leave out filtered
    // launches.
    array.push_back({{"pid", o.pid}, {"argv", o.argv}, {"kernels", o.kernels}});
  }
  return array;
}

Json JsonProgram(const std::optional<ProgramOutcome>& program) {
  if (!program) {
    return nullptr;
  }
  // Signal 0 means that no signal ended the program. Exactly one of exit_code and signal is then
  // non-null, so a default exit code of 0 is never shown for a program that was killed.
  const bool signalled = program->signal != 0;
  // The status is the launcher's own and can differ from the program's. Ended by signal 15 with no
  // interrupt to the launcher, it is 128 + 15 = 143 and exit_code is null. Stopped by signal 2
  // without passing it on, it is 130 even if the program exited with 0, and interrupts is
  // "collect"; had the signal been passed on, status would be 0 and interrupts "pass".
  return {{"argv", program->argv},
          {"pid", static_cast<int64_t>(program->pid)},
          {"exit_code", signalled ? Json(nullptr) : Json(program->exit_code)},
          {"signal", signalled ? Json(program->signal) : Json(nullptr)},
          {"status", program->Status()},
          {"stopped_by", program->stopped_by != 0 ? Json(program->stopped_by) : Json(nullptr)},
          {"interrupts", program->stopped_by == 0     ? Json(nullptr)
                         : program->interrupts_passed ? Json("pass")
                                                      : Json("collect")}};
}

Json JsonWarnings(const std::vector<Warning>& warnings) {
  Json array = Json::array();
  for (const Warning& w : warnings) {
    array.push_back({{"kind", w.kind}, {"message", w.message}, {"items", w.items}});
  }
  return array;
}

}  // namespace

std::string FormatJson(const Summary& s) {
  // The top-level version is the launcher's build, while manifest.version is what the run record
  // carried, so the two may differ. Scripts read these keys by name: renaming one breaks them, and
  // moving one only changes the layout of the text.
  const Json document = {
      {"version", VORKEL_VERSION},
      {"data_path", s.data_path.string()},
      {"data_path_exists", s.data_path_exists},
      {"data_file_system_full", s.data_file_system_full},
      {"camodel_log_path", s.camodel_log_path ? Json(s.camodel_log_path->string()) : Json()},
      {"camodel_log_problem", s.camodel_log_problem ? Json(*s.camodel_log_problem) : Json()},
      {"program", JsonProgram(s.program)},
      {"binaries", JsonFiles(s.binaries)},
      {"earlier_binaries", s.earlier_binaries},
      {"kernels", JsonKernels(s.kernels)},
      {"earlier_kernels", JsonKernels(s.earlier_kernels)},
      {"uncollected_logs", JsonFiles(s.uncollected_logs)},
      {"warnings", JsonWarnings(s.warnings)},
      {"manifest", JsonRun(s.run)},
      {"totals", JsonTotals(s.totals)},
      {"kernel_names", JsonGroups(s.by_kernel, "kernel", false)},
      {"streams", JsonGroups(s.by_stream, "stream", true)},
      {"unrecorded_kernels", s.unrecorded_kernels},
      {"other_processes", JsonOtherRuns(s.other_runs)},
  };
  // Invalid UTF-8 becomes U+FFFD rather than an exception; non-ASCII text stays as it is.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vorkel::launcher
