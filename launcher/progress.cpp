#include "launcher/progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "report/manifest.h"
#include "report/words.h"

namespace vorkel::launcher {

namespace {

// "42s", "3m 05s", "2h 07m".
std::string Elapsed(int64_t ns) {
  const int64_t s = ns / 1000000000;
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return text;
}

// Whether the launcher may draw on its standard error: a terminal, whose foreground is its.
bool OwnsTerminal() {
  return isatty(STDERR_FILENO) == 1 && tcgetpgrp(STDERR_FILENO) == getpgrp();
}

size_t TerminalWidth() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void Draw(const std::string& text) {
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string ProgressLine(const ProgressCounts& c, int64_t elapsed_ns, bool manifest, size_t width) {
  std::string line = "vorkel-collect: ";
  if (manifest) {
    line += Count(c.kernels, "kernel", "kernels") + " collected";
    if (c.filtered > 0) {
      line += " (" + std::to_string(c.filtered) + " left out)";
    }
    line += ", " + Size(c.bytes) + " of traces";
    if (!c.last.empty()) {
      // A name from the program, shown as the summary shows names.
      line += ", last " + Printable(c.last);
    }
  } else {
    line += "running, no manifest to follow";
  }
  line += ", " + Elapsed(elapsed_ns);
  // A line wider than the terminal would wrap, and the next one could not be drawn over it.
  if (width > 1 && line.size() > width - 1) {
    line.resize(width - 1);
  }
  return line;
}

Progress::Progress(bool wanted, std::optional<std::filesystem::path> manifest,
                   const std::optional<FileStamp>& before)
    : active_(wanted && isatty(STDERR_FILENO) == 1), manifest_(std::move(manifest)) {
  if (manifest_) {
    offset_ = StartOffset(*manifest_, before ? &*before : nullptr);
  }
}

void Progress::Read() {
  if (!manifest_) {
    return;
  }
  const int fd = open(manifest_->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return;  // not made yet
  }
  if (lseek(fd, 0, SEEK_END) < static_cast<off_t>(offset_)) {
    offset_ = 0;  // a new file in its place
    partial_.clear();
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (got <= 0) {
      break;
    }
    offset_ += static_cast<uint64_t>(got);
    partial_.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = partial_.substr(start, end - start);
      // A cheap look first: most lines of a long run are kernel records, but not all.
      if (line.find("\"kernel\"") == std::string::npos) {
        continue;
      }
      if (const std::optional<KernelDirectory> k = ReadKernelLine(line)) {
        if (k->filtered) {
          ++counts_.filtered;
          continue;
        }
        ++counts_.kernels;
        counts_.bytes += k->size;
        counts_.last = k->directory;
      }
    }
    partial_.erase(0, start);
  }
  close(fd);
}

void Progress::Update() {
  if (!active_) {
    return;
  }
  Read();
  if (!OwnsTerminal()) {
    return;
  }
  const std::string line =
      ProgressLine(counts_, MonotonicNs() - start_ns_, manifest_.has_value(), TerminalWidth());
  if (line != shown_) {
    Draw("\r" + line + "\033[K");
    shown_ = line;
  }
}

void Progress::Clear() {
  if (active_ && !shown_.empty() && OwnsTerminal()) {
    Draw("\r\033[K");
  }
  shown_.clear();
}

}  // namespace vorkel::launcher
