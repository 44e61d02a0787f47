// Manifest records as the collector writes them, for tests that lay out a data directory and
// its manifest by hand: one builder per record type, each with the fields the launcher reads,
// made by the contract's own encoders, and a kernel log file's zstd frame, as compression
// writes it. The records have no process id, as a manifest of an earlier version has none:
// each belongs to the run record before it.
#ifndef VORKEL_TESTS_SUPPORT_MANIFEST_RECORDS_H_
#define VORKEL_TESTS_SUPPORT_MANIFEST_RECORDS_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <zstd.h>

#include "contract/manifest_format.h"

namespace vorkel::test {

using Json = nlohmann::json;
namespace manifest = vorkel::manifest;

// A kernel's section of a log: some trace and its marker line.
inline const std::string kSection = "trace line\n+++++ end\n";

// One kernel log file of a kernel record: its name, bytes, whether its section ended with a
// marker line, and its state.
struct ManifestFile {
  std::string name;
  uint64_t bytes;
  bool marker;
  manifest::FileState state;
};

inline const std::string kLog0 = "core0_instr_log.dump";
inline const std::string kLog1 = "core1_ccu_log.dump";

inline ManifestFile Written(const std::string& name, uint64_t bytes = kSection.size()) {
  return {name, bytes, true, manifest::FileState::kWritten};
}

inline ManifestFile Dropped(const std::string& name) {
  return {name, 0, false, manifest::FileState::kDropped};
}

inline ManifestFile EmptyFile(const std::string& name) {
  return {name, 0, false, manifest::FileState::kEmpty};
}

inline Json RunLine(int64_t pid, const std::string& program = "./host") {
  manifest::RunRecord run;
  run.pid = pid;
  run.host = "testhost";
  run.start_ns = 1;
  run.start = "2026-01-02T03:04:05.006Z";
  run.argv = {program};
  run.section_order = manifest::Text(manifest::SectionOrder::kStream);
  return Json(manifest::Encode(run));
}

// A named launch's record ("kernel" empty: an unnamed one, whose directory is `dir`).
inline Json KernelLine(const std::string& dir, const std::string& kernel, uint64_t launch,
                       uint64_t sequence, const std::string& stream,
                       const std::vector<ManifestFile>& files, int64_t duration_ns = 1000,
                       const std::string& collected_by = "rtStreamSynchronize") {
  manifest::KernelRecord k;
  k.dir = dir;
  if (!kernel.empty()) {
    k.kernel = kernel;
    k.launch = launch;
  }
  k.sequence = sequence;
  k.stream = stream;
  k.api = "rtKernelLaunch";
  k.status = kernel.empty() ? manifest::LaunchStatus::kUnnamed : manifest::LaunchStatus::kCollected;
  k.stub = "0x1234";
  k.start_ns = 10;
  k.duration_ns = duration_ns;
  k.collected_by = collected_by;
  k.collected_ns = 20;
  for (const ManifestFile& f : files) {
    manifest::FileRecord& file = k.files.emplace_back();
    file.name = f.name;
    file.bytes = f.bytes;
    file.marker = f.marker;
    file.state = f.state;
  }
  return Json(manifest::Encode(k));
}

inline Json CollectionLine(const std::map<std::string, uint64_t>& left_over) {
  manifest::CollectionRecord c;
  c.stream = "0x5000";
  c.trigger = "rtStreamSynchronize";
  c.start_ns = 30;
  c.duration_ns = 40;
  c.kernels = 1;
  c.settled = 1;
  c.left_over.assign(left_over.begin(), left_over.end());
  return Json(manifest::Encode(c));
}

inline Json SyncLine(const std::string& stream, int64_t duration_ns) {
  manifest::SyncRecord sync;
  sync.api = stream.empty() ? "rtDeviceSynchronize" : "rtStreamSynchronize";
  if (!stream.empty()) {
    sync.stream = stream;
  }
  sync.start_ns = 50;
  sync.duration_ns = duration_ns;
  return Json(manifest::Encode(sync));
}

inline Json EndLine(const std::string& trigger, uint64_t uncollected = 0) {
  manifest::EndRecord end;
  end.trigger = trigger;
  end.time_ns = 60;
  end.uncollected = uncollected;
  return Json(manifest::Encode(end));
}

inline Json BinaryLine(const std::string& file, uint64_t size) {
  manifest::BinaryRecord binary;
  binary.file = file;
  binary.path = "/d/" + file;
  binary.size = size;
  binary.handle = "0x7e570010";
  binary.api = "rtDevBinaryRegister";
  return Json(manifest::Encode(binary));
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

#endif  // VORKEL_TESTS_SUPPORT_MANIFEST_RECORDS_H_
