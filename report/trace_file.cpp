#include "report/trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "contract/data_layout.h"
#include "utils/content_hash.h"

namespace vorkel::launcher {

namespace fs = std::filesystem;

namespace {

using layout::kMarker;

// Follows the last line of a text given in pieces: whether it holds the marker, however long
// it is, without keeping more than the marker's length of it.
class LastLine {
 public:
  void Add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        previous_ = current_;
        current_ = false;
        carry_.clear();
        ended_line_ = true;
        continue;
      }
      ended_line_ = false;
      carry_ += data[i];
      if (carry_.size() > kMarker.size()) {
        carry_.erase(0, carry_.size() - kMarker.size());
      }
      current_ = current_ || carry_ == kMarker;
    }
  }
  // A final line feed ends the last line rather than beginning another.
  bool HoldsMarker() const { return ended_line_ ? previous_ : current_; }

 private:
  std::string carry_;
  bool current_ = false;
  bool previous_ = false;
  bool ended_line_ = false;
};

}  // namespace

std::optional<bool> EndsWithMarker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  int64_t end = static_cast<int64_t>(in.tellg());
  if (end < 0) {
    return std::nullopt;
  }
  char last = 0;
  if (end > 0 && in.seekg(end - 1) && in.get(last) && last == '\n') {
    --end;
  }
  // Backwards through the last line in blocks, however long it is; `carry` keeps the start
  // of the block read before so that a marker across two blocks is found.
  constexpr int64_t kBlock = 64 * 1024;
  std::string block;
  std::string carry;
  while (end > 0) {
    const int64_t start = end > kBlock ? end - kBlock : 0;
    block.resize(static_cast<size_t>(end - start));
    in.clear();
    if (!in.seekg(start) || !in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
      return std::nullopt;
    }
    const size_t line_feed = block.rfind('\n');
    std::string window =
        (line_feed == std::string::npos ? block : block.substr(line_feed + 1)) + carry;
    if (window.find(kMarker) != std::string::npos) {
      return true;
    }
    if (line_feed != std::string::npos) {
      return false;
    }
    carry = window.substr(0, std::min(window.size(), kMarker.size() - 1));
    end = start;
  }
  return false;
}

bool IsCompressedName(const std::string& name) {
  const std::string_view suffix = layout::kCompressedSuffix;
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<CompressedTrace> ReadCompressed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                   ZSTD_freeDCtx);
  if (!context) {
    return std::nullopt;
  }
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  CompressedTrace trace;
  LastLine last;
  utils::ContentHash hash;
  size_t pending = 0;  // what the frame still needs: 0 once it is complete
  bool any = false;
  while (in) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) {
      break;
    }
    any = true;
    ZSTD_inBuffer source{input.data(), got, 0};
    // Until the input is taken and the output no longer fills the buffer: a full buffer may
    // leave more of the frame to flush.
    for (bool full = true; source.pos < source.size || full;) {
      ZSTD_outBuffer target{output.data(), output.size(), 0};
      const size_t taken = source.pos;
      const size_t left = ZSTD_decompressStream(context.get(), &target, &source);
      if (ZSTD_isError(left)) {
        return std::nullopt;
      }
      // A call that moved nothing tells only what a next frame would need.
      if (target.pos > 0 || source.pos > taken) {
        pending = left;
      }
      trace.bytes += target.pos;
      last.Add(output.data(), target.pos);
      hash.Add(output.data(), target.pos);
      full = target.pos == target.size;
    }
  }
  if (in.bad() || !any || pending != 0) {
    return std::nullopt;  // unreadable, or a frame cut short
  }
  trace.ends_with_marker = last.HoldsMarker();
  trace.hash = hash.value();
  return trace;
}

std::optional<uint64_t> HashOfFile(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  utils::ContentHash hash;
  std::vector<char> block(256 * 1024);
  for (ssize_t got = 1; ok && got != 0;) {
    got = read(fd, block.data(), block.size());
    ok = got >= 0 || errno == EINTR;
    if (got > 0) {
      hash.Add(block.data(), static_cast<size_t>(got));
    }
  }
  close(fd);
  if (!ok) {
    return std::nullopt;
  }
  return hash.value();
}

std::optional<uint64_t> HashOfTrace(const fs::path& path) {
  if (!IsCompressedName(path.filename().string())) {
    return HashOfFile(path);
  }
  const std::optional<CompressedTrace> trace = ReadCompressed(path);
  if (!trace) {
    return std::nullopt;
  }
  return trace->hash;
}

}  // namespace vorkel::launcher
