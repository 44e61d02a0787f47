// The base name of the current source file, as diagnostic lines name their unit.
#ifndef VORKEL_UTILS_SOURCE_NAME_H_
#define VORKEL_UTILS_SOURCE_NAME_H_

namespace vorkel::detail {

constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
    }
  }
  return base;
}

}  // namespace vorkel::detail

#ifdef __FILE_NAME__
#define VORKEL_SOURCE_NAME __FILE_NAME__
#else
#define VORKEL_SOURCE_NAME (::vorkel::detail::BaseName(__FILE__))
#endif

#endif  // VORKEL_UTILS_SOURCE_NAME_H_
