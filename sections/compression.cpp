/*
 * Compresses bytes into zstd frames and writes them to a file descriptor, calling libzstd through
 * a table of function pointers filled at run time. The environment gives the level and thread
 * count. One object holds a compressor context and its output buffer; a sink around it keeps the
 * descriptor, byte counts and first error of the current file. For each file call Start(), then
 * Write() as bytes come, then Finish(); the last two go through the loop of Feed().
 */
#include "sections/compression.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <zstd.h>

#include "base/file_io.h"
#include "base/log.h"
#include "contract/data_layout.h"

namespace vorkel::sections {
namespace {

// The few functions of libzstd a collection needs, found in the library loaded on first use.
struct Zstd {
  // decltype does not evaluate its operand, so the signatures come from zstd.h without a link-time
  // need for the symbols.
  decltype(&ZSTD_createCCtx) create = nullptr;
  decltype(&ZSTD_freeCCtx) free = nullptr;
  decltype(&ZSTD_CCtx_setParameter) set_parameter = nullptr;
  decltype(&ZSTD_CCtx_reset) reset = nullptr;
  decltype(&ZSTD_compressStream2) compress = nullptr;
  decltype(&ZSTD_isError) is_error = nullptr;
  decltype(&ZSTD_getErrorName) error_name = nullptr;
  decltype(&ZSTD_CStreamOutSize) out_size = nullptr;
  decltype(&ZSTD_minCLevel) min_level = nullptr;
  decltype(&ZSTD_maxCLevel) max_level = nullptr;
  decltype(&ZSTD_cParam_getBounds) bounds = nullptr;
};

template <typename F>
bool Find(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  return *function != nullptr;
}

// Loaded once; null, after a WARNING, when the library or one of its functions is missing.
const Zstd* Library() {
  // A static local is initialized once even when several threads arrive together. A null result is
  // kept as well, so a failed load is neither tried nor reported again.
  static const Zstd* const zstd = []() -> const Zstd* {
    void* library = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    static Zstd z;
    if (library == nullptr ||
        !(Find(library, "ZSTD_createCCtx", &z.create) && Find(library, "ZSTD_freeCCtx", &z.free) &&
          Find(library, "ZSTD_CCtx_setParameter", &z.set_parameter) &&
          Find(library, "ZSTD_CCtx_reset", &z.reset) &&
          Find(library, "ZSTD_compressStream2", &z.compress) &&
          Find(library, "ZSTD_isError", &z.is_error) &&
          Find(library, "ZSTD_getErrorName", &z.error_name) &&
          Find(library, "ZSTD_CStreamOutSize", &z.out_size) &&
          Find(library, "ZSTD_minCLevel", &z.min_level) &&
          Find(library, "ZSTD_maxCLevel", &z.max_level) &&
          Find(library, "ZSTD_cParam_getBounds", &z.bounds))) {
      const char* why = dlerror();
      VORKEL_WARNING("Cannot load libzstd (%s); kernel log files are written uncompressed",
                     why != nullptr ? why : "a function is missing");
      return nullptr;
    }
    // The handle is not closed, as the pointers in z lead into the library's code.
    return &z;
  }();
  return zstd;
}

}  // namespace

std::optional<CompressionSettings> CompressionFromEnvironment() {
  const char* text = std::getenv(layout::kCompressVariable);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  const std::optional<layout::CompressSetting> setting = layout::ParseCompressSetting(text);
  if (!setting) {
    VORKEL_WARNING(
        "%s=%s is not zstd, zstd:LEVEL or zstd:LEVEL:THREADS; kernel log files are "
        "written uncompressed",
        layout::kCompressVariable, text);
    return std::nullopt;
  }
  CompressionSettings settings;
  settings.level = setting->level.value_or(settings.level);
  if (setting->threads) {
    settings.threads = *setting->threads;
    // Each thread is a worker with buffers of its own, made for every collection: as many as
    // zstd itself would take at most, as the launcher refuses more.
    const Zstd* const zstd = Library();
    const ZSTD_bounds workers =
        zstd != nullptr ? zstd->bounds(ZSTD_c_nbWorkers) : ZSTD_bounds{0, 0, 0};
    // A bound of 0, as from a libzstd built without threads, must not cut the count to 0. If the
    // bound were 200, a request for 300 would become 200 and one for 150 would stay.
    if (zstd != nullptr && !zstd->is_error(workers.error) && workers.upperBound > 0 &&
        settings.threads > workers.upperBound) {
      VORKEL_WARNING("%s=%s: zstd takes at most %d threads; %d are used", layout::kCompressVariable,
                     text, workers.upperBound, workers.upperBound);
      settings.threads = workers.upperBound;
    }
  } else {
    // As many workers as the machine has cores, as `zstd -T0` takes.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    settings.threads = cores > 0 ? static_cast<int>(cores) : 1;
  }
  return settings;
}

std::unique_ptr<FrameWriter> FrameWriter::Make(int level, int threads) {
  const Zstd* zstd = Library();
  if (zstd == nullptr) {
    return nullptr;
  }
  if (level < zstd->min_level() || level > zstd->max_level()) {
    VORKEL_WARNING(
        "zstd has no level %d (it has %d to %d); kernel log files are written "
        "uncompressed",
        level, zstd->min_level(), zstd->max_level());
    return nullptr;
  }
  std::unique_ptr<FrameWriter> writer(new FrameWriter());
  writer->context_ = zstd->create();
  if (writer->context_ == nullptr) {
    return nullptr;
  }
  auto* context = static_cast<ZSTD_CCtx*>(writer->context_);
  // Both parameters survive the session-only reset, so setting them once serves every frame. A
  // count of 1 becomes 0 workers: the calling thread then compresses by itself, while 1 would add
  // a thread.
  zstd->set_parameter(context, ZSTD_c_compressionLevel, level);
  // A libzstd built without threads refuses workers: it then compresses on this thread alone.
  zstd->set_parameter(context, ZSTD_c_nbWorkers, threads > 1 ? threads : 0);
  writer->buffer_.resize(zstd->out_size());
  return writer;
}

FrameWriter::~FrameWriter() {
  if (context_ != nullptr) {
    Library()->free(static_cast<ZSTD_CCtx*>(context_));
  }
}

// Drops whatever an unfinished frame left in the context, as after a failed write, but keeps the
// level and the workers.
void FrameWriter::Reset() {
  Library()->reset(static_cast<ZSTD_CCtx*>(context_), ZSTD_reset_session_only);
}

int FrameWriter::Feed(int fd, const char* data, size_t size, bool end, uint64_t* written) {
  const Zstd* zstd = Library();
  ZSTD_inBuffer input{data, size, 0};
  for (;;) {
    // Each round's output is written out whole, so the buffer starts again at 0, while input keeps
    // its position from round to round.
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    const size_t left = zstd->compress(static_cast<ZSTD_CCtx*>(context_), &output, &input,
                                       end ? ZSTD_e_end : ZSTD_e_continue);
    if (zstd->is_error(left)) {
      return EIO;
    }
    if (output.pos > 0) {
      if (const int error = detail::WriteAll(fd, buffer_.data(), output.pos); error != 0) {
        return error;
      }
      *written += output.pos;
    }
    // With end, 0 means the frame is flushed whole: 250 bytes through a buffer of 100 would take
    // rounds of 100, 100 and 50. Without end, taking all the input is enough; zstd may hold bytes
    // back for a later call.
    if (end ? left == 0 : input.pos == input.size) {
      return 0;
    }
  }
}

std::unique_ptr<CompressingSink> CompressingSink::Make(const CompressionSettings& settings) {
  std::unique_ptr<FrameWriter> writer = FrameWriter::Make(settings.level, settings.threads);
  if (writer == nullptr) {
    return nullptr;
  }
  std::unique_ptr<CompressingSink> sink(new CompressingSink());
  sink->writer_ = std::move(writer);
  return sink;
}

CompressingSink::~CompressingSink() = default;

// The descriptor stays the caller's and must be open until Finish(). Clearing error_ lets a file
// be written after one that failed.
void CompressingSink::Start(int fd) {
  writer_->Reset();
  fd_ = fd;
  in_ = 0;
  out_ = 0;
  error_ = 0;
}

bool CompressingSink::Write(const char* data, size_t size) {
  if (error_ != 0) {
    return false;
  }
  in_ += size;
  error_ = writer_->Feed(fd_, data, size, false, &out_);
  return error_ == 0;
}

int CompressingSink::Finish() {
  if (error_ == 0) {
    // No input is left, but zstd still has to give out what it holds and close the frame. After an
    // earlier error this is skipped and that error returned.
    error_ = writer_->Feed(fd_, nullptr, 0, true, &out_);
  }
  return error_;
}

}  // namespace vorkel::sections
