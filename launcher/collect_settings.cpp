#include "launcher/collect_settings.h"

#include <zstd.h>

#include "contract/data_layout.h"
#include "utils/name_pattern.h"

namespace vorkel::launcher {

namespace {

// A kernel name or expression as the collector reads it (utils/name_pattern.h). An empty one
// would reach the collector as no setting at all.
std::optional<Failure> CheckPattern(const char* option, const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string error;
  if (!select::NamePattern::Parse(*text, &error)) {
    return Failure{std::string(option) + " '" + *text + "' " + error};
  }
  return std::nullopt;
}

std::optional<Failure> CheckCount(const char* option, const std::optional<std::string>& text) {
  if (text && !layout::ParseLaunchCount(*text)) {
    return Failure{std::string(option) + " needs a whole number of launches, not '" + *text + "'"};
  }
  return std::nullopt;
}

// "zstd", "zstd:LEVEL" or "zstd:LEVEL:THREADS", with a level and a number of workers that this
// system's libzstd has.
std::optional<Failure> CheckCompress(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  const std::optional<layout::CompressSetting> setting = layout::ParseCompressSetting(*text);
  if (!setting) {
    return Failure{"--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS, not '" + *text + "'"};
  }
  // The limits are asked of the library in use, and both ends are accepted.
  if (setting->level &&
      (*setting->level < ZSTD_minCLevel() || *setting->level > ZSTD_maxCLevel())) {
    return Failure{"--compress: zstd has no level " + std::to_string(*setting->level) +
                   " (it has " + std::to_string(ZSTD_minCLevel()) + " to " +
                   std::to_string(ZSTD_maxCLevel()) + ")"};
  }
  // A libzstd built without threads has no workers at all, and then compresses on the
  // collecting thread alone, whatever is asked.
  const ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  // A failed query skips this test too, and the number then passes unjudged. The bound itself is
  // allowed: if it were 64, 64 would pass and 65 would be refused.
  if (setting->threads && !ZSTD_isError(workers.error) && workers.upperBound > 0 &&
      *setting->threads > workers.upperBound) {
    return Failure{"--compress: zstd takes at most " + std::to_string(workers.upperBound) +
                   " threads, not " + std::to_string(*setting->threads)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> CheckCollectSettings(const Options& o) {
  for (std::optional<Failure> bad :
       {CheckPattern("--kernel-name", o.kernel_name),
        CheckPattern("--kernel-exclude", o.kernel_exclude),
        CheckCount("--launch-skip", o.launch_skip), CheckCount("--launch-count", o.launch_count),
        CheckCompress(o.compress)}) {
    if (bad) {
      return bad;
    }
  }
  return std::nullopt;
}

bool HasCollectSettings(const Options& o) {
  for (const Setting& s : CollectSettings(o)) {
    // Presence decides, not content: an option given as empty text counts as given.
    if (s.value) {
      return true;
    }
  }
  return false;
}

std::vector<Setting> CollectSettings(const Options& o) {
  // The values go on as the user typed them; what the checks parsed is not kept.
  return {{layout::kKernelFilterVariable, o.kernel_name},
          {layout::kKernelExcludeVariable, o.kernel_exclude},
          {layout::kLaunchSkipVariable, o.launch_skip},
          {layout::kLaunchCountVariable, o.launch_count},
          {layout::kCompressVariable, o.compress}};
}

}  // namespace vorkel::launcher
