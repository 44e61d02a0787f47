#include "sections/section_reader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "base/check.h"
#include "contract/data_layout.h"

namespace vorkel::sections {
namespace {

using layout::kMarker;
constexpr size_t kMarkerLength = kMarker.size();

// Traces rarely hold '+', so the marker is searched with memchr, which skips plain text
// fastest. A block with many short runs of '+' would make that one call per run; after this
// many the rest of the block is searched with memmem, which is linear whatever the content.
constexpr size_t kMaxShortPlusRuns = 32;

bool Emit(SectionSink* sink, bool* sink_ok, const char* data, size_t size) {
  if (sink != nullptr && *sink_ok && size > 0) {
    *sink_ok = sink->Write(data, size);
  }
  return size > 0;
}

}  // namespace

SectionReader::SectionReader(int fd, uint64_t offset, size_t block_size, uint64_t end)
    : fd_(fd),
      block_size_(block_size),
      limit_(end),
      block_(new char[block_size]),
      position_(offset),
      section_end_(offset) {
  VORKEL_CHECK(block_size > 0);
}

bool SectionReader::Refill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    const uint64_t left = position_ < limit_ ? limit_ - position_ : 0;
    const size_t want = left < block_size_ ? static_cast<size_t>(left) : block_size_;
    const ssize_t n = want == 0 ? 0 : pread(fd_, block_.get(), want, static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    end_ = static_cast<size_t>(n);
    return true;
  }
}

SectionReader::Status SectionReader::Next(SectionSink* sink, SectionExtent* extent) {
  if (error_ != 0) {
    return Status::kError;
  }
  extent->begin = position_;
  extent->marker = false;
  extent->line_feed_added = false;
  bool sink_ok = true;
  bool any = false;
  char last = '\n';
  for (;;) {
    if (begin_ == end_ && !Refill()) {
      if (error_ != 0) {
        return Status::kError;
      }
      if (!any) {
        return Status::kEnd;
      }
      // The log's last line lacked its line feed: its copy is still a whole line, and a
      // marker line all the same when it is one.
      if (last != '\n') {
        Emit(sink, &sink_ok, "\n", 1);
        extent->line_feed_added = true;
      }
      extent->marker = in_marker_line_;
      in_marker_line_ = false;
      extent->end = position_;
      section_end_ = position_;
      return Status::kSection;
    }
    const char* const block = block_.get();
    const char* const end = block + end_;
    const char* p = block + begin_;
    if (!in_marker_line_) {
      p = FindMarker(p, end);
      in_marker_line_ = p != end;
    }
    const char* stop = end;
    if (in_marker_line_) {
      const void* line_feed = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (line_feed != nullptr) {
        stop = static_cast<const char*>(line_feed) + 1;
      }
    }
    const char* const run = block + begin_;
    const size_t size = static_cast<size_t>(stop - run);
    any = Emit(sink, &sink_ok, run, size) || any;
    last = run[size - 1];
    begin_ += size;
    position_ += size;
    if (stop != end || (in_marker_line_ && last == '\n')) {
      in_marker_line_ = false;
      extent->end = position_;
      extent->marker = true;
      section_end_ = position_;
      return Status::kSection;
    }
  }
}

// The first marker at or after `p` in this block, or `end`. A marker may straddle blocks: the
// '+' characters that ended the previous block count towards one at the block's start.
const char* SectionReader::FindMarker(const char* p, const char* end) {
  if (plus_run_ > 0) {
    const char* q = p;
    while (q < end && *q == '+' && plus_run_ + static_cast<size_t>(q - p) < kMarkerLength) {
      ++q;
    }
    const size_t run = plus_run_ + static_cast<size_t>(q - p);
    plus_run_ = 0;
    if (run >= kMarkerLength) {
      return p;
    }
    if (q == end) {
      plus_run_ = run;
      return end;
    }
    p = q;
  }
  const char* search = p;
  for (size_t short_runs = 0; search < end; ++short_runs) {
    if (short_runs == kMaxShortPlusRuns) {
      const void* found =
          memmem(search, static_cast<size_t>(end - search), kMarker.data(), kMarkerLength);
      search = found != nullptr ? static_cast<const char*>(found) : end;
      break;
    }
    const char* plus =
        static_cast<const char*>(std::memchr(search, '+', static_cast<size_t>(end - search)));
    if (plus == nullptr) {
      search = end;
      break;
    }
    const char* after = plus + 1;
    while (after < end && *after == '+') {
      ++after;
    }
    if (static_cast<size_t>(after - plus) >= kMarkerLength) {
      return plus;
    }
    search = after;
  }
  if (search != end) {
    return search;
  }
  // Remember a run of '+' that ends the block: the next block may complete the marker.
  const char* tail = end;
  while (tail > p && tail[-1] == '+') {
    --tail;
  }
  plus_run_ = static_cast<size_t>(end - tail);
  return end;
}

int CopyRange(int fd, uint64_t begin, uint64_t end, SectionSink* sink, size_t block_size,
              bool as_is) {
  std::unique_ptr<char[]> block(new char[block_size]);
  bool sink_ok = true;
  char last = '\n';
  for (uint64_t at = begin; at < end;) {
    const size_t want = end - at < block_size ? static_cast<size_t>(end - at) : block_size;
    const ssize_t n = pread(fd, block.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return EIO;
    }
    Emit(sink, &sink_ok, block.get(), static_cast<size_t>(n));
    last = block[static_cast<size_t>(n) - 1];
    at += static_cast<uint64_t>(n);
  }
  if (last != '\n' && !as_is) {
    Emit(sink, &sink_ok, "\n", 1);
  }
  return 0;
}

}  // namespace vorkel::sections
