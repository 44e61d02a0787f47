#include "launcher/collect_settings.h"

#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>

#include "utils/data_layout.h"

namespace vorkel::launcher {

namespace {

// An expression as the collector compiles it, searched in kernel names.
std::optional<Failure> CheckExpression(const char* option, const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  try {
    std::regex(*text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Failure{std::string(option) + " '" + *text + "' is no regular expression: " + e.what()};
  }
  return std::nullopt;
}

// Decimal digits only, within 64 bits.
bool IsCount(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

std::optional<Failure> CheckCount(const char* option, const std::optional<std::string>& text) {
  if (text && !IsCount(*text)) {
    return Failure{std::string(option) + " needs a whole number of launches, not '" + *text + "'"};
  }
  return std::nullopt;
}

// A decimal number within an int's range.
bool ToInt(const std::string& text, int* value) {
  errno = 0;
  const long parsed = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

// "zstd", "zstd:LEVEL" or "zstd:LEVEL:THREADS", with a level and a number of workers that this
// system's libzstd has.
std::optional<Failure> CheckCompress(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  static const std::regex kForm("zstd(?::(-?[0-9]+)(?::([0-9]+))?)?");
  std::smatch parts;
  int level = 0;
  int threads = 0;
  if (!std::regex_match(*text, parts, kForm) ||
      (parts[1].matched && !ToInt(parts[1].str(), &level)) ||
      (parts[2].matched && !ToInt(parts[2].str(), &threads))) {
    return Failure{"--compress takes zstd, zstd:LEVEL or zstd:LEVEL:THREADS, not '" + *text + "'"};
  }
  if (parts[1].matched && (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel())) {
    return Failure{"--compress: zstd has no level " + parts[1].str() + " (it has " +
                   std::to_string(ZSTD_minCLevel()) + " to " + std::to_string(ZSTD_maxCLevel()) +
                   ")"};
  }
  // A libzstd built without threads has no workers at all, and then compresses on the
  // collecting thread alone, whatever is asked.
  const ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (parts[2].matched && !ZSTD_isError(workers.error) && workers.upperBound > 0 &&
      threads > workers.upperBound) {
    return Failure{"--compress: zstd takes at most " + std::to_string(workers.upperBound) +
                   " threads, not " + parts[2].str()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> CheckCollectSettings(const Options& o) {
  for (std::optional<Failure> bad :
       {CheckExpression("--kernel-name", o.kernel_name),
        CheckExpression("--kernel-exclude", o.kernel_exclude),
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
    if (s.value) {
      return true;
    }
  }
  return false;
}

std::vector<Setting> CollectSettings(const Options& o) {
  return {{layout::kKernelFilterVariable, o.kernel_name},
          {layout::kKernelExcludeVariable, o.kernel_exclude},
          {layout::kLaunchSkipVariable, o.launch_skip},
          {layout::kLaunchCountVariable, o.launch_count},
          {layout::kCompressVariable, o.compress}};
}

}  // namespace vorkel::launcher
