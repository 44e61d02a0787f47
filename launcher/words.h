// Numbers in the launcher's sentences, with the noun that suits them, as the checks and the
// text summary both write them.
#ifndef VORKEL_LAUNCHER_WORDS_H_
#define VORKEL_LAUNCHER_WORDS_H_

#include <cstdint>
#include <string>

namespace vorkel::launcher {

// "1 launch", "2 launches".
inline std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

inline std::string Bytes(uint64_t n) {
  return Count(n, "byte", "bytes");
}

}  // namespace vorkel::launcher

#endif  // VORKEL_LAUNCHER_WORDS_H_
