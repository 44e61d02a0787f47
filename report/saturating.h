// Sums and differences of the numbers a manifest gives, which anyone may have written: each
// stops at the limit of its type rather than wrap round or, signed, overflow into undefined
// behaviour, so that no input makes a total smaller than a part of it.
#ifndef VORKEL_REPORT_SATURATING_H_
#define VORKEL_REPORT_SATURATING_H_

#include <cstdint>
#include <limits>
#include <type_traits>

namespace vorkel::launcher {

// a + b as a T (b of any integer type), at T's limit when it does not fit.
template <typename T, typename U>
T SaturatingSum(T a, U b) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<U>);
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) {
    return sum;
  }
  // With `a` a T, only a negative `b` can take the sum below T's least.
  if constexpr (std::is_signed_v<U>) {
    if (b < 0) {
      return std::numeric_limits<T>::min();
    }
  }
  return std::numeric_limits<T>::max();
}

// Adds `more` to the total `into`, saturating.
template <typename T, typename U>
void AddTo(T& into, U more) {
  into = SaturatingSum(into, more);
}

// a - b, at T's limit when it does not fit.
template <typename T>
T SaturatingDifference(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T difference{};
  if (!__builtin_sub_overflow(a, b, &difference)) {
    return difference;
  }
  return a > b ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// How `b` differs from `a` (b - a) as a signed number, at int64_t's limit when it does not fit.
inline int64_t SignedChange(uint64_t a, uint64_t b) {
  constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (b >= a) {
    return b - a > kMost ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(b - a);
  }
  return a - b > kMost ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(a - b);
}

// |n|, which for the least int64_t does not fit in an int64_t.
inline uint64_t Magnitude(int64_t n) {
  return n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_SATURATING_H_
