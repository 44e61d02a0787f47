// The content hash that tells the contents of kernel files apart.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "utils/content_hash.h"

// The content hash is XXH64 with seed 0, whose published values these are, however the bytes
// come: whole, a byte at a time, or cut anywhere (across the 32-byte stripes included).
struct HashCase {
  const char* name;
  std::string text;
  const char* hash;
};

class ContentHashTest : public testing::TestWithParam<HashCase> {};

TEST_P(ContentHashTest, IsTheSameHoweverTheBytesCome) {
  const HashCase& c = GetParam();
  vorkel::utils::ContentHash whole;
  whole.Add(c.text.data(), c.text.size());
  if (c.hash != nullptr) {
    EXPECT_EQ(vorkel::utils::HashText(whole.value()), c.hash);
  }
  for (size_t cut = 0; cut <= c.text.size(); ++cut) {
    vorkel::utils::ContentHash pieces;
    pieces.Add(c.text.data(), cut);
    for (size_t i = cut; i < c.text.size(); ++i) {
      pieces.Add(&c.text[i], 1);
    }
    ASSERT_EQ(pieces.value(), whole.value()) << "cut at " << cut;
  }
  if (!c.text.empty()) {
    std::string changed = c.text;
    changed[changed.size() / 2] ^= 1;
    vorkel::utils::ContentHash other;
    other.Add(changed.data(), changed.size());
    EXPECT_NE(other.value(), whole.value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ContentHashTest,
    testing::Values(HashCase{"Empty", "", "ef46db3751d8e999"},
                    HashCase{"OneByte", "a", "d24ec4f1a98c6e5b"},
                    HashCase{"ThreeBytes", "abc", "44bc2cf5ad770999"},
                    HashCase{"BelowAStripe", std::string(31, 'x'), nullptr},
                    HashCase{"AStripe", std::string(32, 'x'), nullptr},
                    HashCase{"StripesAndATail", std::string(32 * 5 + 13, 'y'), nullptr}),
    [](const testing::TestParamInfo<HashCase>& row) { return std::string(row.param.name); });
