// The page's text: what goes between its tags and into its attributes, escaped for HTML, and
// the numbers of its drawings.
#ifndef VORKEL_REPORT_HTML_TEXT_H_
#define VORKEL_REPORT_HTML_TEXT_H_

#include <string>
#include <string_view>

namespace vorkel::launcher {

// The text with the characters that HTML gives a meaning (& < > " ') written as entities,
// so that it reads the same in an element and in a quoted attribute.
std::string HtmlEscape(std::string_view text);

// A name for the page: printable as in the text summary, then escaped for HTML.
std::string HtmlName(std::string_view name);

}  // namespace vorkel::launcher

#endif  // VORKEL_REPORT_HTML_TEXT_H_
