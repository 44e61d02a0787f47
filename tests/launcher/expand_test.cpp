// The placeholders of the launcher's path options, against facts the test chooses.
#include "launcher/expand.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorkel::launcher {
namespace {

// Expands path texts against facts that are first made up by hand, then taken from the running
// process. The first test walks a table in which each text gives either its exact expansion or a
// failure with a known message, then empties the host name. The second changes the real
// environment around calls of Facts to show which values an expansion sees.
TEST(Expand, PlaceholdersAndTheirMistakes) {
  const std::map<std::string, std::string> environment = {
      {"RANK", "3"}, {"EMPTY", ""}, {"PCT", "50%p"}, {"A_B9", "x/y"}};
  ExpansionFacts facts;
  facts.pid = 4711;
  facts.host = "node07";
  // Returns a pointer into `environment`, captured by reference, so the map must outlive `facts`.
  // Null means unset, which differs from empty: EMPTY turns "a%q{EMPTY}b" into "ab", while UNSET
  // makes the expansion fail.
  facts.variable = [&](const std::string& name) -> const char* {
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  const struct {
    const char* text;
    const char* expanded;  // null: a failure
    const char* said;      // what the failure says
  } cases[] = {
      {"out/data", "out/data", ""},
      {"", "", ""},
      {"out/rank%q{RANK}", "out/rank3", ""},
      {"%p", "4711", ""},
      {"d-%h-%p.json", "d-node07-4711.json", ""},
      {"%%p is %p", "%p is 4711", ""},
      {"100%%", "100%", ""},
      {"%%%%", "%%", ""},
      // A value is taken as it is, never expanded again.
      {"%q{PCT}", "50%p", ""},
      {"%q{A_B9}/%q{RANK}%q{RANK}", "x/y/33", ""},
      {"a%q{EMPTY}b", "ab", ""},
      {"rank%q{UNSET}", nullptr, "%q{UNSET}: the environment variable UNSET is not set"},
      {"%q", nullptr, "%q needs the name of an environment variable, as %q{NAME}"},
      {"%qRANK", nullptr, "%q needs the name of an environment variable"},
      {"%q{RANK", nullptr, "%q needs the name of an environment variable"},
      {"%q{}", nullptr, "%q needs the name of an environment variable"},
      {"50%", nullptr, "a '%' ends it; write %% for a '%'"},
      {"%d", nullptr, "%d is no placeholder (%p, %h, %q{NAME}, %%); write %% for a '%'"},
      {"%P", nullptr, "%P is no placeholder"},
  };
  for (const auto& c : cases) {
    const Result<std::string> r = Expand(c.text, facts);
    if (c.expanded != nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.failure().message;
      EXPECT_EQ(*r, c.expanded) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text << " gave " << *r;
      // Only the start of the message is compared, so a row may give a shortened text, as "%P is
      // no placeholder" does.
      EXPECT_EQ(r.failure().message.rfind(c.said, 0), 0u) << c.text << ": " << r.failure().message;
    }
  }
  // An empty host name fails only a text that uses %h; others still expand.
  facts.host.clear();
  EXPECT_FALSE(Expand("%h", facts));
  EXPECT_EQ(*Expand("no host needed", facts), "no host needed");
}

TEST(Expand, TheFactsOfThisProcess) {
  const ExpansionFacts facts = Facts(1234);
  // The pid is the one handed to Facts, not the test process's own.
  EXPECT_EQ(*Expand("%p", facts), "1234");
  EXPECT_FALSE(facts.host.empty());
  setenv("VORKEL_TEST_EXPAND", "seen", 1);
  EXPECT_EQ(*Expand("%q{VORKEL_TEST_EXPAND}", Facts(1)), "seen");
  // The facts are the environment as it was when they were taken.
  const ExpansionFacts earlier = Facts(1);
  unsetenv("VORKEL_TEST_EXPAND");
  EXPECT_EQ(*Expand("%q{VORKEL_TEST_EXPAND}", earlier), "seen");
  EXPECT_FALSE(Expand("%q{VORKEL_TEST_EXPAND}", Facts(1)));
}

}  // namespace
}  // namespace vorkel::launcher
