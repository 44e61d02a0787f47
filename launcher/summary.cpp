/*
 * Builds a collection's summary in two steps, reading the directories first and then drawing
 * warnings from the result.
 */
#include "launcher/summary.h"

#include "launcher/checks.h"
#include "launcher/scan.h"

namespace vorkel::launcher {

Summary Summarise(const std::filesystem::path& data_path,
                  const std::optional<std::filesystem::path>& camodel_log_path,
                  const Snapshot* before) {
  Summary summary = Scan(data_path, camodel_log_path, before);
  // Must follow the scan, whose findings are the only input the checks are given.
  summary.warnings = Check(summary);
  return summary;
}

}  // namespace vorkel::launcher
