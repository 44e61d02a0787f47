// Values for the launcher's JSON documents (the summary, the trace-event file, the page's
// data, the comparison): what is missing is null, never an empty text or a zero that could be
// taken for a value.
#ifndef VORKEL_REPORT_JSON_VALUES_H_
#define VORKEL_REPORT_JSON_VALUES_H_

#include <optional>
#include <string>

namespace vorkel::launcher {

// The text, or null when it is empty: for fields that are empty when not known.
template <typename Json>
Json TextOrNull(const std::string& text) {
  return text.empty() ? Json() : Json(text);
}

template <typename Json, typename T>
Json ValueOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_JSON_VALUES_H_
