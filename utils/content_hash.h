// A 64-bit FNV-1a hash of bytes, for telling contents apart: one byte changed anywhere changes
// it. Not for security: anyone can make two contents with one hash. Header-only, as the
// launcher uses it too.
#ifndef VORKEL_UTILS_CONTENT_HASH_H_
#define VORKEL_UTILS_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>

namespace vorkel::utils {

class ContentHash {
 public:
  void Add(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      hash_ = (hash_ ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_CONTENT_HASH_H_
