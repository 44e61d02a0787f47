// A name from the program as it is shown: escaped where it is not printable UTF-8.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/printable.h"

namespace vorkel::utils {
namespace {

TEST(Printable, ControlBytesAndWhatIsNotUtf8ShowEscapedAndTheRestAsItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"add_custom_0", "add_custom_0"},
      {"line\nfeed\ttab\rreturn", "line\\nfeed\\ttab\\rreturn"},
      {"esc\x1b[31mred\x1b[0m", "esc\\x1b[31mred\\x1b[0m"},  // colours the terminal raw
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       "nul\\x00bell\\x07del\\x7f"},
      {"back\\slash", "back\\\\slash"},  // doubled, so that "\\n" cannot pass for a line feed
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},  // a C1 control: an escape sequence to some terminals
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"overlong3\xe0\x80\xaf", "overlong3\\xe0\\x80\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"lone\x80"
       "continuation",
       "lone\\x80continuation"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(Printable(name), shown) << shown;
  }
}

}  // namespace
}  // namespace vorkel::utils
