// The preload list and the audit list that the launcher hands the program.
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "launcher/locate.h"

namespace vorkel::launcher {
namespace {

TEST(ComposePreload, TheCollectorGoesFirstAndTheUsersListStaysWhole) {
  const std::string lib = "/opt/v/lib/libvorkel_simcollector.so";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, lib},
      {"", lib},
      {" : ", lib},
      {"/u/a.so", lib + ":/u/a.so"},
      {"/u/a.so /u/b.so", lib + ":/u/a.so /u/b.so"},
      {"libfoo.so:", lib + ":libfoo.so:"},
      // A sanitizer's runtime must stay first, or it refuses to start.
      {"/usr/lib/libasan.so.8", "/usr/lib/libasan.so.8:" + lib},
      {"/usr/lib/libasan.so.8:/u/a.so", "/usr/lib/libasan.so.8:" + lib + ":/u/a.so"},
      {"libtsan.so.2 /u/a.so", "libtsan.so.2:" + lib + ":/u/a.so"},
      {"/u/a.so:/usr/lib/libasan.so.8", lib + ":/u/a.so:/usr/lib/libasan.so.8"},
  };
  for (const auto& [existing, expected] : cases) {
    EXPECT_EQ(ComposePreload(lib, existing), expected) << (existing ? existing : "(unset)");
  }
}

// The audit module goes first, and stays out of a process whose preload list holds a
// sanitizer's runtime, whose leak check cannot run beside an audit module.
TEST(ComposeAudit, TheAuditModuleComesFirstAndStaysOutBesideASanitizer) {
  const std::string module = "/opt/v/lib/libvorkel_simcollector_audit.so";
  const struct {
    const char* existing;
    const char* preload;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, module},
      {"", "", module},
      {"/u/audit.so", "/u/a.so", module + ":/u/audit.so"},
      {"/u/a.so:/u/b.so", nullptr, module + ":/u/a.so:/u/b.so"},
      {nullptr, "/usr/lib/libasan.so.8", std::nullopt},
      {"/u/audit.so", "/u/a.so /usr/lib/liblsan.so.0", std::nullopt},
      {nullptr, "libtsan.so.2:/u/a.so", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeAudit(module, c.existing, c.preload), c.expected)
        << (c.existing ? c.existing : "(unset)") << " " << (c.preload ? c.preload : "(unset)");
  }
}

}  // namespace
}  // namespace vorkel::launcher
