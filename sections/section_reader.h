// Reading a simulator log section by section: a section is the lines up to and including the
// next line that holds the marker, or the lines after the last marker line up to the end.
//
// Internal to the library.
#ifndef VORKEL_SECTIONS_SECTION_READER_H_
#define VORKEL_SECTIONS_SECTION_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorkel::sections {

// The reader reads in blocks of this size. Most of a split's time is the kernel copying into
// and out of the block, and a block that stays in the processor's second-level cache makes
// both copies fastest (measured: 128 KiB clearly ahead of 1 MiB); memory stays this small
// whatever the length of a line.
constexpr size_t kDefaultBlockSize = size_t{1} << 17;

// Where the bytes of one section go. Write returns false once the destination has failed; the
// reader then still reads the section to its end, so that the next section starts where it
// should.
class SectionSink {
 public:
  virtual bool Write(const char* data, size_t size) = 0;

 protected:
  ~SectionSink() = default;
};

// One section as it stands in the log: bytes [begin, end) of the file.
struct SectionExtent {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool marker = false;  // ended by a marker line; otherwise it runs to the end of the log
  // The log's last line, at its end, has no line feed: the section's copy gets one.
  bool line_feed_added = false;
};

class SectionReader {
 public:
  enum class Status { kSection, kEnd, kError };

  // Reads the log open at `fd` from byte `offset` on, up to byte `end` at most (the end of a
  // log's run in a staging file; the file's end otherwise). The descriptor stays the caller's.
  SectionReader(int fd, uint64_t offset, size_t block_size = kDefaultBlockSize,
                uint64_t end = UINT64_MAX);

  // Reads the next section, handing its bytes to `sink` (nullptr: reads past them, only
  // finding where it ends) as they come, a line feed added when the log's last line has none. kEnd
  // when nothing is left; kError when a read failed (error() tells why), after which the section
  // read so far is incomplete and the reader is done.
  Status Next(SectionSink* sink, SectionExtent* extent);

  // Bytes of the log consumed so far: the end of the last whole section read. After a failed
  // read it is still the start of the section that failed, so that reading on from it later
  // gives that section whole, never its tail as if it were a section of its own.
  uint64_t position() const { return section_end_; }
  int error() const { return error_; }

 private:
  bool Refill();
  const char* FindMarker(const char* p, const char* end);

  int fd_;
  size_t block_size_;
  uint64_t limit_;
  std::unique_ptr<char[]> block_;
  size_t begin_ = 0;      // the first byte of the block not yet consumed
  size_t end_ = 0;        // the end of what the block holds
  uint64_t position_;     // the next byte to read
  uint64_t section_end_;  // the end of the last whole section
  int error_ = 0;
  bool at_end_ = false;
  bool in_marker_line_ = false;  // the current line holds the marker; its line feed ends it
  size_t plus_run_ = 0;          // '+' characters that ended the previous block's last line
};

// Copies bytes [begin, end) of the file open at `fd` to `sink`, the way SectionReader handed
// them out (a line feed added when the range ends the log without one). Returns 0, or the
// error number of a read that failed, or EIO when the file no longer holds the range. With
// `as_is`, the bytes only, never a line feed added: a copy of the log rather than a section.
int CopyRange(int fd, uint64_t begin, uint64_t end, SectionSink* sink, size_t block_size,
              bool as_is = false);

}  // namespace vorkel::sections

#endif  // VORKEL_SECTIONS_SECTION_READER_H_
