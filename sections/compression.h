// Compressed kernel log files: each one a single zstd frame, "<log name>.zst", written as the
// section streams through (a section is never held whole), so that `zstd -d` gives back exactly
// what an uncompressed collection writes.
//
// libzstd is loaded when a collection first compresses, not with the library: a process that
// never asks for compression pays nothing for it when it starts (loading it with the library
// costs every process some tens of microseconds; see bench/compression). Internal to the
// library.
#ifndef VORKEL_SECTIONS_COMPRESSION_H_
#define VORKEL_SECTIONS_COMPRESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sections/section_reader.h"

namespace vorkel::sections {

struct CompressionSettings {
  int level = 3;    // zstd's own default
  int threads = 0;  // worker threads; 0: as many as the machine has cores
};

// VORKEL_COMPRESS: "zstd", "zstd:LEVEL" or "zstd:LEVEL:THREADS". Nothing when it is unset; a
// text that is none of these, or a level zstd has no such level for, is said in a WARNING line
// and nothing is compressed.
std::optional<CompressionSettings> CompressionFromEnvironment();

// One zstd compressor and its output buffer: writes frames into files. Not thread-safe; each
// thread that compresses has its own.
class FrameWriter {
 public:
  // Null, after a WARNING said once, when libzstd cannot be loaded or has no such level.
  // `threads` above 1: zstd's own workers, within one frame.
  static std::unique_ptr<FrameWriter> Make(int level, int threads);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Begins a new frame.
  void Reset();
  // Compresses `size` bytes at `data` (and with `end`, ends the frame), writing what comes out
  // to `fd`; adds the bytes written to *written. 0, or the error number of the write that
  // failed (EIO for zstd's own errors).
  int Feed(int fd, const char* data, size_t size, bool end, uint64_t* written);

 private:
  FrameWriter() = default;
  void* context_ = nullptr;
  std::vector<char> buffer_;
};

// Writes one zstd frame into a kernel log file as bytes come. Reused from file to file of a
// collection: Start() begins a frame on a new file, Finish() ends it.
class CompressingSink final : public SectionSink {
 public:
  // Null, after a WARNING said once, when libzstd cannot be loaded: the collection then writes
  // uncompressed.
  static std::unique_ptr<CompressingSink> Make(const CompressionSettings& settings);
  ~CompressingSink();

  void Start(int fd);
  bool Write(const char* data, size_t size) override;
  // Ends the frame: 0, or the error number of the write that failed (EIO for zstd's own).
  int Finish();

  uint64_t bytes_in() const { return in_; }
  uint64_t bytes_out() const { return out_; }
  int error() const { return error_; }

  // Where a file's first bytes wait before they are compressed (CompressedFile): one buffer
  // for the collection, reused from file to file.
  std::vector<char>& staging() { return staging_; }

 private:
  CompressingSink() = default;

  std::vector<char> staging_;
  std::unique_ptr<FrameWriter> writer_;
  int fd_ = -1;
  uint64_t in_ = 0;
  uint64_t out_ = 0;
  int error_ = 0;
};

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_COMPRESSION_H_
