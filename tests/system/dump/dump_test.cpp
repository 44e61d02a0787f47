// The device binary dump as the application meets it: a real host process registers binaries
// with the collector preloaded ahead of the stand-in runtime.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace fs = std::filesystem;
using vorkel::test::ChildOptions;
using vorkel::test::ChildResult;
using vorkel::test::ReadFile;
using vorkel::test::TempDir;

namespace {

// The names of the dump files in `dir`, in order of their numbers.
std::vector<std::string> DumpFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // "object_", a number without leading zeros, ".o"
    const size_t digits = name.size() - std::min(name.size(), sizeof "object_.o" - 1);
    if (digits > 0 && name.rfind("object_", 0) == 0 && name.substr(name.size() - 2) == ".o" &&
        name[7] != '0' && name.find_first_not_of("0123456789", 7) == 7 + digits) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// The messages of `tag` from the unit `unit`.
std::vector<std::string> Lines(const ChildResult& r, const std::string& tag,
                               const std::string& unit) {
  std::vector<std::string> messages;
  for (const auto& line : r.log) {
    if (line.tag == tag && line.unit == unit) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

// The runtime calls in a host's output or the stand-in's call log, one line each.
std::vector<std::string> RuntimeCalls(const std::string& text) {
  std::vector<std::string> calls;
  for (const std::string& line : vorkel::test::SplitLines(text)) {
    if (line.rfind("rt", 0) == 0) {
      calls.push_back(line);
    }
  }
  return calls;
}

// Names each case of a table after its `name`.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DumpTest : public testing::Test {
 protected:
  DumpTest() : image_(ReadFile(VORKEL_TEST_SAMPLE_OBJECT)) {}

  // Runs the scenario host with the collector preloaded, DEBUG lines on, the data path (when
  // given) and a known file-creation mask.
  ChildResult Run(const std::vector<std::string>& commands, const std::string* data_path,
                  std::map<std::string, std::string> env = {}, const std::string& cwd = "") {
    ChildOptions options;
    options.argv.push_back(vorkel::test::ScenarioHost());
    options.argv.insert(options.argv.end(), commands.begin(), commands.end());
    options.env = std::move(env);
    options.env["VORKEL_LOG_LEVEL"] = "3";
    options.env["STANDIN_CALL_LOG"] = (dir_ / "calls").string();
    if (data_path != nullptr) {
      options.env["VORKEL_DATA_PATH"] = *data_path;
    }
    options.cwd = cwd;
    const mode_t saved = umask(kUmask);
    ChildResult result = vorkel::test::RunChild(options);
    umask(saved);
    return result;
  }

  std::string Calls() const { return ReadFile(dir_ / "calls"); }

  static constexpr mode_t kUmask = 027;
  TempDir dir_;
  const std::string image_;
};

// ---------------------------------------------------------------------------------------------
// Where the dump goes, and what it says

struct DumpCase {
  const char* name;
  const char* data_path;  // under the temp dir, or relative to it as the working directory
  enum Prepare { kNothing, kDirectory, kRegularFile } prepare;
  bool relative;
  int registrations;
  bool directory_missing;  // the DEBUG line that the directory does not exist
  bool directory_created;  // the DEBUG line that it was created
  int error;               // the number in "File creation has failed", 0 for none
};

void PrintTo(const DumpCase& c, std::ostream* os) {
  *os << c.name;
}

class DumpCaseTest : public DumpTest, public testing::WithParamInterface<DumpCase> {};

TEST_P(DumpCaseTest, DumpsWhereAndAsDescribed) {
  const DumpCase& c = GetParam();
  const fs::path data_dir = dir_ / c.data_path;
  if (c.prepare == DumpCase::kDirectory) {
    fs::create_directory(data_dir);
    fs::permissions(data_dir, fs::perms::owner_all);
  } else if (c.prepare == DumpCase::kRegularFile) {
    vorkel::test::WriteFile(data_dir, "in the way");
  }
  const std::string data_path = c.relative ? std::string(c.data_path) : data_dir.string();
  std::vector<std::string> commands;
  for (int i = 0; i < c.registrations; ++i) {
    commands.insert(commands.end(), {"bin", std::to_string(i), VORKEL_TEST_SAMPLE_OBJECT});
  }
  commands.insert(commands.end(), {"print", "alive"});

  const ChildResult r = Run(commands, &data_path, {}, c.relative ? dir_.str() : "");
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find("alive\n"), std::string::npos) << r.Describe();
  const auto made = RuntimeCalls(r.out);
  ASSERT_EQ(made.size(), static_cast<size_t>(c.registrations)) << r.Describe();
  for (const std::string& call : made) {
    EXPECT_EQ(call.rfind("rtDevBinaryRegister 0x", 0), 0u) << call;
    EXPECT_EQ(call.substr(call.size() - 5), " -> 0") << call;
  }

  const auto utils_debug = Lines(r, "DEBUG", "utils.cpp");
  EXPECT_EQ(Contains(utils_debug, "Data directory for the binary does not exist"),
            c.directory_missing)
      << r.Describe();
  const std::string created = "Data directory for the binary was created in " + data_path;
  EXPECT_EQ(std::count(utils_debug.begin(), utils_debug.end(), created),
            c.directory_created ? 1 : 0)
      << r.Describe();

  const auto dumped = Lines(r, "INFO", "sim_collector.cpp");
  if (c.error != 0) {
    EXPECT_NE(r.out.find("File creation has failed: " + std::to_string(c.error) + ": " +
                         std::strerror(c.error) + "\n"),
              std::string::npos)
        << r.Describe();
    EXPECT_TRUE(r.Has(
        "WARNING", "Device binary was not dumped to " + data_path + ": " + std::strerror(c.error)))
        << r.Describe();
    EXPECT_TRUE(dumped.empty()) << r.Describe();
    EXPECT_TRUE(DumpFiles(dir_.path()).empty());
    EXPECT_FALSE(fs::exists(dir_ / "no"));
    if (c.prepare == DumpCase::kRegularFile) {
      EXPECT_EQ(ReadFile(data_dir), "in the way");
    }
    return;
  }

  EXPECT_EQ(r.out.find("File creation has failed"), std::string::npos) << r.Describe();
  const auto files = DumpFiles(data_dir);
  ASSERT_EQ(files.size(), static_cast<size_t>(c.registrations)) << r.Describe();
  // The full path is the data path as given, one "/", and the file name.
  const std::string prefix = data_path.back() == '/' ? data_path : data_path + "/";
  for (const std::string& file : files) {
    EXPECT_EQ(ReadFile(data_dir / file), image_) << file;
    EXPECT_TRUE(Contains(utils_debug, "Binary file was written in " + prefix + file))
        << r.Describe();
    EXPECT_TRUE(Contains(dumped, "Object file " + prefix + file + " was dumped")) << r.Describe();
  }
  EXPECT_EQ(dumped.size(), files.size());
  const fs::perms expected_mode = c.prepare == DumpCase::kDirectory
                                      ? fs::perms::owner_all
                                      : static_cast<fs::perms>(0777 & ~kUmask);
  EXPECT_EQ(fs::status(data_dir).permissions(), expected_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DumpCaseTest,
    testing::Values(DumpCase{"MissingDirectoryIsCreated", "data", DumpCase::kNothing, false, 1,
                             true, true, 0},
                    DumpCase{"ExistingDirectoryIsLeftAsItIs", "data", DumpCase::kDirectory, false,
                             1, false, false, 0},
                    DumpCase{"TrailingSlashIsNotDoubled", "data/", DumpCase::kDirectory, false, 1,
                             false, false, 0},
                    DumpCase{"RelativePathIsUnderTheWorkingDirectory", "rel", DumpCase::kNothing,
                             true, 1, true, true, 0},
                    DumpCase{"MissingParentIsNotCreated", "no/such", DumpCase::kNothing, false, 1,
                             true, false, ENOENT},
                    DumpCase{"RegularFileInPlaceOfTheDirectory", "file", DumpCase::kRegularFile,
                             false, 1, true, false, EEXIST},
                    DumpCase{"TwoRegistrationsGiveTwoFiles", "data", DumpCase::kNothing, false, 2,
                             true, true, 0}),
    CaseName<DumpCase>);

// The default data path is shared by everyone on the machine: the test runs only when it is
// absent, and takes away no more than it made.
TEST_F(DumpTest, DefaultDataPathIsCreatedWhenAbsent) {
  const fs::path default_dir = "/tmp/vorkel";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(default_dir, ec))) {
    GTEST_SKIP() << default_dir << " exists already";
  }
  const ChildResult r = Run({"bin", "0", VORKEL_TEST_SAMPLE_OBJECT}, nullptr);
  const auto files = DumpFiles(default_dir);
  for (const std::string& file : files) {
    fs::remove(default_dir / file, ec);
  }
  // Removing a directory fails unless it is empty: anything someone else put there stays.
  const bool removed = fs::remove(default_dir, ec);

  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const auto utils_debug = Lines(r, "DEBUG", "utils.cpp");
  EXPECT_TRUE(Contains(utils_debug, "Data directory for the binary does not exist"));
  EXPECT_TRUE(Contains(utils_debug, "Data directory for the binary was created in /tmp/vorkel"));
  ASSERT_EQ(files.size(), 1u) << r.Describe();
  EXPECT_TRUE(r.Has("INFO", "Object file /tmp/vorkel/" + files[0] + " was dumped"));
  EXPECT_TRUE(removed);
}

// ---------------------------------------------------------------------------------------------
// Which registrations dump, and that the registration goes on whatever the dump does

struct RegistrationCase {
  const char* name;
  std::vector<std::string> commands;
  const char* results;  // STANDIN_RESULTS
  size_t files;
  // The one runtime call, as the host made it and the stand-in received it: its start and end.
  const char* call_start;
  const char* call_end;
  const char* warning;  // a fragment of the WARNING line, or ""
};

void PrintTo(const RegistrationCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistrationTest : public DumpTest, public testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, DumpsOnlyWhatWasRegistered) {
  const RegistrationCase& c = GetParam();
  vorkel::test::WriteFile(dir_ / "empty.o", "");
  const std::string data_path = (dir_ / "data").string();
  std::vector<std::string> commands;
  for (const std::string& word : c.commands) {
    commands.push_back(word == "IMAGE"   ? VORKEL_TEST_SAMPLE_OBJECT
                       : word == "EMPTY" ? (dir_ / "empty.o").string()
                                         : word);
  }
  commands.insert(commands.end(), {"print", "alive"});

  const ChildResult r = Run(commands, &data_path, {{"STANDIN_RESULTS", c.results}});
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find("alive\n"), std::string::npos) << r.Describe();
  const auto made = RuntimeCalls(r.out);
  ASSERT_EQ(made.size(), 1u) << r.Describe();
  EXPECT_EQ(RuntimeCalls(Calls()), made) << "forwarded unchanged";
  EXPECT_EQ(made[0].rfind(c.call_start, 0), 0u) << made[0];
  EXPECT_EQ(made[0].substr(made[0].size() - std::strlen(c.call_end)), c.call_end) << made[0];
  const auto files = DumpFiles(data_path);
  ASSERT_EQ(files.size(), c.files) << r.Describe();
  for (const std::string& file : files) {
    EXPECT_EQ(ReadFile(fs::path(data_path) / file), image_);
  }
  // Only the dump's own warnings count here; the registry has its say about the image.
  const auto dump_warnings = Lines(r, "WARNING", "sim_collector.cpp");
  EXPECT_TRUE(Lines(r, "WARNING", "utils.cpp").empty()) << r.Describe();
  if (c.warning[0] != '\0') {
    ASSERT_EQ(dump_warnings.size(), 1u) << r.Describe();
    EXPECT_NE(dump_warnings[0].find(c.warning), std::string::npos) << r.Describe();
  } else {
    EXPECT_TRUE(dump_warnings.empty()) << r.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RegistrationTest,
    testing::Values(RegistrationCase{"DevBinaryDumpStaysWhenTheRuntimeRefuses",
                                     {"bin", "0", "IMAGE"},
                                     "rtDevBinaryRegister=7",
                                     1,
                                     "rtDevBinaryRegister 0x",
                                     " -> 7",
                                     ""},
                    RegistrationCase{"DevBinaryWithNullHandleIsForwardedOnly",
                                     {"bin-nullhandle", "IMAGE"},
                                     "",
                                     0,
                                     "rtDevBinaryRegister 0x",
                                     " 0x0 -> 0",
                                     ""},
                    RegistrationCase{"NullDevBinaryIsForwardedOnly",
                                     {"bin-null", "0"},
                                     "",
                                     0,
                                     "rtDevBinaryRegister 0x0 0x",
                                     " -> 0",
                                     ""},
                    RegistrationCase{"EmptyImageIsForwardedOnly",
                                     {"bin", "0", "EMPTY"},
                                     "",
                                     0,
                                     "rtDevBinaryRegister 0x",
                                     " -> 0",
                                     "length 0 has no image; it is not dumped"},
                    RegistrationCase{"AllKernelsDumpAfterSuccess",
                                     {"all", "0", "IMAGE"},
                                     "",
                                     1,
                                     "rtRegisterAllKernel 0x",
                                     " -> 0",
                                     ""},
                    RegistrationCase{"AllKernelsRefusedDumpNothing",
                                     {"all", "0", "IMAGE"},
                                     "rtRegisterAllKernel=9",
                                     0,
                                     "rtRegisterAllKernel 0x",
                                     " -> 9",
                                     ""},
                    RegistrationCase{"AllKernelsWithNullHandleAreForwardedOnly",
                                     {"all-nullhandle", "IMAGE"},
                                     "",
                                     0,
                                     "rtRegisterAllKernel 0x",
                                     " 0x0 -> 0",
                                     ""}),
    CaseName<RegistrationCase>);

// A data directory that takes no new file: the root can write anywhere but in the kernel's
// attribute tree, so it stands in for a directory without write permission there.
TEST_F(DumpTest, UnwritableDataDirectoryWarnsAndTheRegistrationGoesOn) {
  std::string data_path = (dir_ / "locked").string();
  if (geteuid() == 0) {
    data_path = "/sys";
    if (!fs::is_directory(data_path)) {
      GTEST_SKIP() << "no directory that refuses the root";
    }
  } else {
    fs::create_directory(data_path);
    fs::permissions(data_path, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const ChildResult r = Run({"result", "rtDevBinaryRegister", "0", "12", "bin", "0",
                             VORKEL_TEST_SAMPLE_OBJECT, "print", "alive"},
                            &data_path);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find(" -> 12\nalive\n"), std::string::npos) << r.Describe();
  EXPECT_TRUE(
      r.HasContaining("WARNING", "Device binary was not dumped to " + data_path + "/object_"))
      << r.Describe();
  EXPECT_TRUE(r.HasContaining("WARNING", std::strerror(EACCES))) << r.Describe();
  EXPECT_FALSE(r.HasContaining("INFO", "was dumped")) << r.Describe();
  EXPECT_EQ(r.out.find("File creation has failed"), std::string::npos);
  EXPECT_TRUE(DumpFiles(data_path).empty());
}

// A write cut short (here by the file size limit) is a failed dump: it says so, and leaves no
// partial image behind.
TEST_F(DumpTest, ShortWriteWarnsAndLeavesNoPartialFile) {
  ASSERT_GT(image_.size(), 512u);
  const std::string data_path = (dir_ / "data").string();
  ChildOptions options;
  options.argv = {vorkel::test::ScenarioHost(), "bin",   "0",
                  VORKEL_TEST_SAMPLE_OBJECT,    "print", "alive"};
  options.env = {{"VORKEL_LOG_LEVEL", "1"}, {"VORKEL_DATA_PATH", data_path}};
  options.file_size_limit = 512;
  options.ignore_sigxfsz = true;
  const ChildResult r = vorkel::test::RunChild(options);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_NE(r.out.find(" -> 0\nalive\n"), std::string::npos) << r.Describe();
  EXPECT_TRUE(r.HasContaining("WARNING", ": " + std::string(std::strerror(EFBIG)))) << r.Describe();
  EXPECT_FALSE(r.HasContaining("INFO", "was dumped")) << r.Describe();
  EXPECT_TRUE(fs::is_directory(data_path));
  EXPECT_TRUE(fs::is_empty(data_path));
}

}  // namespace
