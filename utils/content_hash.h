// A 64-bit hash of bytes, for telling contents apart: one byte changed anywhere changes it.
// Not for security: anyone can make two contents with one hash. It is XXH64 (seed 0), taken in
// pieces as they come: a collection hashes every section while it copies it, so the hash must
// keep pace with the copy (some 10 GB/s, where a byte-at-a-time hash manages about one).
// Header-only, as the launcher uses it too; the collector records it in the manifest
// (manifest::key::kHash) and the launcher computes it for a file without one, so both
// take it from here.
#ifndef VORKEL_UTILS_CONTENT_HASH_H_
#define VORKEL_UTILS_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace vorkel::utils {

class ContentHash {
 public:
  void Add(const char* bytes, size_t size) {
    total_ += size;
    if (buffered_ + size < kStripe) {
      std::memcpy(buffer_ + buffered_, bytes, size);
      buffered_ += size;
      return;
    }
    if (buffered_ > 0) {
      const size_t fill = kStripe - buffered_;
      std::memcpy(buffer_ + buffered_, bytes, fill);
      Stripe(buffer_);
      bytes += fill;
      size -= fill;
      buffered_ = 0;
    }
    for (; size >= kStripe; bytes += kStripe, size -= kStripe) {
      Stripe(bytes);
    }
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
  }

  uint64_t value() const {
    uint64_t h;
    if (total_ >= kStripe) {
      h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
      for (const uint64_t lane : lanes_) {
        h = (h ^ Round(0, lane)) * kP1 + kP4;
      }
    } else {
      h = kP5;
    }
    h += total_;
    const unsigned char* p = buffer_;
    size_t left = buffered_;
    for (; left >= 8; p += 8, left -= 8) {
      h = Rotl(h ^ Round(0, Read64(p)), 27) * kP1 + kP4;
    }
    if (left >= 4) {
      uint32_t word;
      std::memcpy(&word, p, 4);
      h = Rotl(h ^ (uint64_t{word} * kP1), 23) * kP2 + kP3;
      p += 4;
      left -= 4;
    }
    for (; left > 0; ++p, --left) {
      h = Rotl(h ^ (*p * kP5), 11) * kP1;
    }
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 11400714785074694791ull;
  static constexpr uint64_t kP2 = 14029467366897019727ull;
  static constexpr uint64_t kP3 = 1609587929392839161ull;
  static constexpr uint64_t kP4 = 9650029242287828579ull;
  static constexpr uint64_t kP5 = 2870177450012600261ull;
  static constexpr size_t kStripe = 32;

  static uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t Round(uint64_t lane, uint64_t input) {
    return Rotl(lane + input * kP2, 31) * kP1;
  }
  template <typename Byte>
  static uint64_t Read64(const Byte* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian, as every machine the collector runs on
    return word;
  }
  template <typename Byte>
  void Stripe(const Byte* p) {
    for (int i = 0; i < 4; ++i) {
      lanes_[i] = Round(lanes_[i], Read64(p + 8 * i));
    }
  }

  uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buffer_[kStripe] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// A hash as the manifest and the comparison show it: sixteen lower-case hex digits.
inline std::string HashText(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace vorkel::utils

#endif  // VORKEL_UTILS_CONTENT_HASH_H_
