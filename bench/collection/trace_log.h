// Makes simulator-like logs for the split benchmarks: 100-byte lines, cut into sections that
// each end with a marker line.
#ifndef VORKEL_BENCH_COLLECTION_TRACE_LOG_H_
#define VORKEL_BENCH_COLLECTION_TRACE_LOG_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "contract/data_layout.h"

namespace vorkel::bench {

constexpr size_t kLineLength = 100;

[[noreturn]] inline void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Buffers what it is given and writes it in large pieces.
class FileWriter {
 public:
  explicit FileWriter(const char* path) : fd_(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    if (fd_ < 0) {
      Fail(path);
    }
    buffer_.reserve(kCapacity);
  }
  ~FileWriter() {
    Flush();
    close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Add(const char* data, size_t size) {
    if (buffer_.size() + size > kCapacity) {
      Flush();
    }
    buffer_.append(data, size);
  }

 private:
  static constexpr size_t kCapacity = size_t{4} << 20;
  void Flush() {
    const char* p = buffer_.data();
    for (size_t left = buffer_.size(); left > 0;) {
      const ssize_t n = write(fd_, p, left);
      if (n <= 0) {
        Fail("write");
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    buffer_.clear();
  }
  int fd_;
  std::string buffer_;
};

// `bytes` of 100-byte lines in `kernels` sections of equal length; with `plus`, every line
// holds a '+' (a trace of additions, say), which the marker search has to step over.
inline void MakeTraceLog(const char* path, size_t bytes, size_t kernels, bool plus) {
  FileWriter out(path);
  const size_t lines = bytes / kLineLength;
  const size_t per_section = lines / kernels > 0 ? lines / kernels : 1;
  char line[128];
  for (size_t i = 0; i < lines; ++i) {
    const bool marker = (i + 1) % per_section == 0;
    std::snprintf(
        line, sizeof line, "%-99.99s\n",
        (std::string(marker ? std::string(vorkel::layout::kMarker) + " end " : "[trace] ") +
         "core0 pc " + std::to_string(i * 4) + (plus ? " VADD vd v1+v2" : " VADD vd v1 v2") +
         " stage issue cycle " + std::to_string(i * 3))
            .c_str());
    out.Add(line, kLineLength);
  }
}

}  // namespace vorkel::bench

#endif  // VORKEL_BENCH_COLLECTION_TRACE_LOG_H_
