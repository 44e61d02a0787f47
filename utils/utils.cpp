#include "utils/utils.h"

namespace vorkel::utils {

std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path) {
  (void)binary;
  return data_path;
}

void WriteFile(const std::filesystem::path& path, const void* data, uint64_t size) {
  (void)path;
  (void)data;
  (void)size;
}

rtDevBinary_t* ReadBinary(const std::string& filename) {
  (void)filename;
  return nullptr;
}

bool IsObjectLinked(const std::string& filename) {
  (void)filename;
  return false;
}

}  // namespace vorkel::utils
