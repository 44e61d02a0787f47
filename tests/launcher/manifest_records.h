// Manifest records as the collector writes them, for tests that lay out a data directory and
// its manifest by hand: one builder per record type, each with the fields the launcher reads,
// and a kernel log file's zstd frame, as compression writes it.
#ifndef VORKEL_TESTS_LAUNCHER_MANIFEST_RECORDS_H_
#define VORKEL_TESTS_LAUNCHER_MANIFEST_RECORDS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <zstd.h>

namespace vorkel::test {

using Json = nlohmann::json;

// A kernel's section of a log: some trace and its marker line.
inline const std::string kSection = "trace line\n+++++ end\n";

// One kernel log file of a kernel record: its name, bytes, whether its section ended with a
// marker line, and its state.
struct ManifestFile {
  std::string name;
  uint64_t bytes;
  bool marker;
  std::string state;
};

inline const std::string kLog0 = "core0_instr_log.dump";
inline const std::string kLog1 = "core1_ccu_log.dump";

inline ManifestFile Written(const std::string& name, uint64_t bytes = kSection.size()) {
  return {name, bytes, true, "written"};
}

inline Json RunLine(int64_t pid, const std::string& program = "./host") {
  return {{"type", "run"},
          {"pid", pid},
          {"host", "testhost"},
          {"start_ns", 1},
          {"start", "2026-01-02T03:04:05.006Z"},
          {"argv", {program}},
          {"version", "0.1.0"},
          {"section_order", "stream"}};
}

// A named launch's record ("kernel" empty: an unnamed one, whose directory is `dir`).
inline Json KernelLine(const std::string& dir, const std::string& kernel, uint64_t launch,
                       uint64_t sequence, const std::string& stream,
                       const std::vector<ManifestFile>& files, int64_t duration_ns = 1000,
                       const std::string& collected_by = "rtStreamSynchronize") {
  Json list = Json::array();
  for (const ManifestFile& f : files) {
    list.push_back(
        {{"name", f.name}, {"bytes", f.bytes}, {"marker", f.marker}, {"state", f.state}});
  }
  return {{"type", "kernel"},
          {"dir", dir},
          {"kernel", kernel.empty() ? Json() : Json(kernel)},
          {"launch", kernel.empty() ? Json() : Json(launch)},
          {"sequence", sequence},
          {"stream", stream},
          {"api", "rtKernelLaunch"},
          {"status", kernel.empty() ? "unnamed" : "collected"},
          {"stub", "0x1234"},
          {"start_ns", 10},
          {"duration_ns", duration_ns},
          {"collected_by", collected_by},
          {"collected_ns", 20},
          {"files", list}};
}

inline Json CollectionLine(const std::map<std::string, uint64_t>& left_over) {
  Json by_log = Json::object();
  for (const auto& [log, n] : left_over) {
    by_log[log] = n;
  }
  return {{"type", "collection"}, {"stream", "0x5000"}, {"trigger", "rtStreamSynchronize"},
          {"start_ns", 30},       {"duration_ns", 40},  {"kernels", 1},
          {"settled", 1},         {"bytes", 0},         {"left_over", by_log},
          {"logs", Json::array()}};
}

inline Json SyncLine(const std::string& stream, int64_t duration_ns) {
  return {{"type", "sync"},
          {"api", stream.empty() ? "rtDeviceSynchronize" : "rtStreamSynchronize"},
          {"stream", stream.empty() ? Json() : Json(stream)},
          {"start_ns", 50},
          {"duration_ns", duration_ns},
          {"result", 0}};
}

inline Json EndLine(const std::string& trigger, uint64_t uncollected = 0) {
  return {{"type", "end"}, {"trigger", trigger}, {"time_ns", 60}, {"uncollected", uncollected}};
}

inline Json BinaryLine(const std::string& file, uint64_t size) {
  return {{"type", "binary"}, {"file", file},           {"path", "/d/" + file},
          {"size", size},     {"handle", "0x7e570010"}, {"api", "rtDevBinaryRegister"}};
}

// `trace` as one zstd frame, as the collector writes a compressed kernel log file.
inline std::string Frame(const std::string& trace) {
  std::string frame(ZSTD_compressBound(trace.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), trace.data(), trace.size(), 3));
  return frame;
}

inline std::string Lines(const std::vector<Json>& records) {
  std::string text;
  for (const Json& r : records) {
    text += r.dump() + "\n";
  }
  return text;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_LAUNCHER_MANIFEST_RECORDS_H_
