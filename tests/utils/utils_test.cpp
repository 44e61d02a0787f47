// The exported file utilities, called directly in the test process: dump file numbers, the
// write and its failures, reading a file back, the link check, and the preconditions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "collector/sim_collector.h"
#include "tests/support/child.h"
#include "utils/utils.h"

namespace fs = std::filesystem;
using vorkel::test::LogLine;
using vorkel::test::ParseLog;
using vorkel::test::ReadFile;
using vorkel::test::TempDir;

namespace {

// What one call printed: standard output, and the diagnostic lines it wrote at `level`.
struct Captured {
  std::string out;
  std::vector<LogLine> log;
  // Lines of standard error that are not in the log's format, such as what a child process prints
  // there.
  std::vector<std::string> other_err;

  // Tag and message must match in full, and the line must come from utils.cpp, so the same text
  // logged by another source file does not count.
  bool Has(const std::string& tag, const std::string& message) const {
    return std::any_of(log.begin(), log.end(), [&](const LogLine& l) {
      return l.tag == tag && l.message == message && l.unit == "utils.cpp";
    });
  }
  size_t Count(const std::string& tag) const {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const LogLine& l) { return l.tag == tag; }));
  }
};

// Runs the call with the log level set to `level` and returns what it printed. The call must not
// throw: the level and both streams are put back after it returns, so a test that expects an
// exception catches it inside the call.
Captured Capture(int32_t level, const std::function<void()>& call) {
  const int32_t saved = vorkel_log_level.load();
  vorkel_log_level.store(level);
  // The capture works on the file descriptors, so output of child processes that inherit them is
  // caught as well.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  call();
  Captured c;
  c.log = ParseLog(testing::internal::GetCapturedStderr(), &c.other_err);
  c.out = testing::internal::GetCapturedStdout();
  vorkel_log_level.store(saved);
  return c;
}

// The descriptor borrows the string's storage, so the string must outlive it and stay unchanged; a
// temporary must not be passed. The remaining fields stay zero.
rtDevBinary_t Describe(const std::string& bytes) {
  rtDevBinary_t binary{};
  binary.data = bytes.data();
  binary.length = bytes.size();
  return binary;
}

// Every byte value, so that no value is special to the write or the read.
std::string AllByteValues(size_t repeat) {
  // Three repeats give 768 bytes, with zero bytes among them, so code that stops at a terminator
  // would show.
  std::string bytes;
  for (size_t r = 0; r < repeat; ++r) {
    for (int b = 0; b < 256; ++b) {
      bytes += static_cast<char>(b);
    }
  }
  return bytes;
}

// Reads the system clock as nanoseconds since the epoch, the scale of the dump file numbers, so
// that the two can be compared.
uint64_t NowNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Takes the number out of a dump's name and checks the name's form on the way.
uint64_t FileNumber(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.rfind("object_", 0), 0u) << path;
  EXPECT_EQ(name.substr(name.size() - 2), ".o") << path;
  // The prefix takes 7 characters and the suffix 2, hence the 9: "object_123.o" has 12 characters,
  // which leaves 3 digits from position 7.
  const std::string digits = name.substr(7, name.size() - 9);
  EXPECT_FALSE(digits.empty());
  EXPECT_NE(digits[0], '0') << "leading zero in " << path;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << path;
  return std::stoull(digits);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. The name
  // is kept as a pointer and must outlive the object; the callers pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      saved_ = old;
      had_ = true;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again rather than left empty; `had_` tells the two
    // apart.
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  // The initializer reads the current directory before the body changes it; the destructor needs
  // that directory to still exist.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

void WriteScript(const fs::path& path, const std::string& body) {
  vorkel::test::WriteFile(path, "#!/bin/sh\n" + body);
  // The mode is replaced as a whole, giving 0750; without the execute bits the script could not be
  // run by its name.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dump file numbers

TEST(FileNumberTest, ClockReadingUnlessNotAboveTheLastNumber) {
  // The number is the reading if that is above the last one, and otherwise the last number plus
  // one. Every row starts from its own atomic, so the rows do not affect each other.
  struct Case {
    uint64_t last;
    uint64_t reading;
    uint64_t expected;
  } const cases[] = {
      {0, 1'700'000'000'000'000'000u, 1'700'000'000'000'000'000u},  // first dump
      {100, 200, 200},                                              // clock moved on
      {100, 100, 101},                                              // same clock reading
      {100, 50, 101},                                               // clock set back
      {100, 0, 101},                                                // clock before the epoch
  };
  for (const Case& c : cases) {
    std::atomic<uint64_t> last{c.last};
    EXPECT_EQ(vorkel::utils::detail::NextFileNumber(last, c.reading), c.expected)
        << "last " << c.last << " reading " << c.reading;
    // The number handed out is also the one stored, so the next call is measured against it.
    EXPECT_EQ(last.load(), c.expected);
  }
}

TEST(WriteBinaryTest, NumbersFollowTheClockAndNeverRepeat) {
  TempDir dir;
  const std::string bytes = AllByteValues(3);
  const rtDevBinary_t binary = Describe(bytes);
  constexpr size_t kDumps = 200;

  const uint64_t before = NowNanoseconds();
  std::vector<std::string> paths;
  for (size_t i = 0; i < kDumps; ++i) {
    paths.push_back(vorkel::utils::WriteBinary(&binary, dir.str()));
  }
  const uint64_t after = NowNanoseconds();

  // Starting at 0 also demands that the first number is above zero.
  uint64_t previous = 0;
  for (const std::string& path : paths) {
    EXPECT_EQ(fs::path(path).parent_path(), dir.path());
    const uint64_t number = FileNumber(path);
    EXPECT_GT(number, previous) << path;
    EXPECT_EQ(ReadFile(path), bytes) << path;
    previous = number;
  }
  // Nanoseconds since the epoch: between the two readings, give or take the steps of one
  // above the last number that repeated readings take.
  EXPECT_GE(FileNumber(paths.front()), before);
  // If all 200 dumps saw the reading `after`, they would be numbered from it upwards and end at
  // after + 199.
  EXPECT_LE(FileNumber(paths.back()), after + kDumps);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {})), kDumps);
}

// Making the data directory creates its last component alone, so a missing parent is an error too.
// The exception must carry the error code and the path as given.
TEST(WriteBinaryTest, DirectoryThatCannotBeMadeIsReportedWithPathAndReason) {
  struct Case {
    const char* name;
    const char* data_path;  // under the temp dir
    int error;
  } const cases[] = {
      {"missing parent", "no/such", ENOENT},
      {"regular file in place", "file", EEXIST},
      {"parent is a regular file", "file/sub", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Every case gets this file, though two of them use it as an obstacle; its content is checked
    // afterwards to show that a failed dump leaves it as it was.
    vorkel::test::WriteFile(dir / "file", "keep");
    const std::string data_path = (dir / c.data_path).string();
    const std::string bytes =
        "\x7f"
        "ELF";
    const rtDevBinary_t binary = Describe(bytes);

    // Stays 0 if nothing is thrown, which matches none of the expected errors.
    int code = 0;
    std::string path1;
    const Captured captured = Capture(3, [&] {
      // Caught inside the captured call, so that Capture still gets to restore the streams and the
      // log level.
      try {
        vorkel::utils::WriteBinary(&binary, data_path);
      } catch (const fs::filesystem_error& e) {
        code = e.code().value();
        path1 = e.path1().string();
      }
    });
    EXPECT_EQ(code, c.error);
    EXPECT_EQ(path1, data_path);
    // This message goes to standard output and not to the log. For the missing parent it reads
    // "File creation has failed: 2: No such file or directory" on Linux.
    EXPECT_EQ(captured.out, "File creation has failed: " + std::to_string(c.error) + ": " +
                                std::strerror(c.error) + "\n");
    EXPECT_TRUE(captured.Has("DEBUG", "Data directory for the binary does not exist"));
    EXPECT_EQ(captured.Count("DEBUG"), 1u) << "nothing created, nothing written";
    EXPECT_EQ(ReadFile(dir / "file"), "keep");
    EXPECT_FALSE(fs::exists(dir / "no"));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing one file

TEST(WriteFileTest, ReplacesARegularFileAndNothingElse) {
  struct Case {
    const char* name;
    // Prepares the temp dir and returns the path to write.
    std::function<fs::path(const TempDir&)> prepare;
    int error;  // 0: the write succeeds
    std::function<void(const TempDir&, const fs::path&)> check;
  };
  // Shorter than the old content below, so a write over the old bytes without truncation would
  // leave a tail behind.
  const std::string fresh = "fresh bytes";
  const Case cases[] = {
      {"missing file is created with the default permissions",
       [](const TempDir& d) { return d / "new.o"; }, 0,
       [](const TempDir&, const fs::path& p) {
         // Mode 0644, which is 0666 with the bits of the umask 022 taken away; the umask is fixed
         // before the loop for this row.
         EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
       }},
      {"longer regular file is replaced, not rewritten in place",
       [](const TempDir& d) {
         vorkel::test::WriteFile(d / "old.o", "old content that is much longer");
         // Both names share one inode. A rewrite in place would change the content under the
         // second name too, so its old bytes prove that the path now names a new file.
         fs::create_hard_link(d / "old.o", d / "other-name.o");
         return d / "old.o";
       },
       0,
       [](const TempDir& d, const fs::path&) {
         EXPECT_EQ(ReadFile(d / "other-name.o"), "old content that is much longer");
       }},
      {"link to a regular file is replaced itself, its target is left",
       [](const TempDir& d) {
         vorkel::test::WriteFile(d / "target.o", "target");
         fs::create_symlink(d / "target.o", d / "link.o");
         return d / "link.o";
       },
       0,
       [](const TempDir& d, const fs::path& p) {
         // symlink_status looks at the path itself; a plain status would follow a link and hide
         // that it is still there.
         EXPECT_FALSE(fs::is_symlink(fs::symlink_status(p)));
         EXPECT_EQ(ReadFile(d / "target.o"), "target");
       }},
      {"directory is left alone",
       [](const TempDir& d) {
         fs::create_directory(d / "dir.o");
         // With an entry inside, the check can tell the directory left alone from one removed and
         // made again.
         vorkel::test::WriteFile(d / "dir.o" / "inside", "x");
         return d / "dir.o";
       },
       EISDIR,
       [](const TempDir& d, const fs::path& p) {
         EXPECT_TRUE(fs::is_directory(p));
         EXPECT_EQ(ReadFile(d / "dir.o" / "inside"), "x");
       }},
      {"device that takes no bytes fails the write and stays",
       [](const TempDir&) { return fs::path("/dev/full"); }, ENOSPC,
       [](const TempDir&, const fs::path& p) { EXPECT_TRUE(fs::is_character_file(p)); }},
  };
  // The umask belongs to the whole process, so it is saved here and put back after the loop.
  const mode_t saved_umask = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.prepare(dir);
    // Where the device does not exist, the write would make an ordinary file under /dev, so the
    // row is skipped.
    if (path == "/dev/full" && !fs::is_character_file(path)) {
      continue;
    }
    int code = 0;
    try {
      vorkel::utils::WriteFile(path, fresh.data(), fresh.size());
    } catch (const fs::filesystem_error& e) {
      code = e.code().value();
      EXPECT_EQ(e.path1(), path);
    }
    EXPECT_EQ(code, c.error) << std::strerror(code);
    // The content is read back after a success alone; /dev/full gives zero bytes without end when
    // read, so reading it here would not finish.
    if (c.error == 0) {
      EXPECT_EQ(ReadFile(path), fresh);
    }
    c.check(dir, path);
  }
  umask(saved_umask);
}

// ---------------------------------------------------------------------------------------------
// Reading a file back

TEST(ReadBinaryTest, DumpReadsBackAndWritesAgainIdentically) {
  TempDir dir;
  // 17 times 256 bytes and 5 zeros make 4357 bytes. The zeros at the end would be missed if the
  // read or the write trimmed them.
  const std::string bytes = AllByteValues(17) + std::string(5, '\0');
  const rtDevBinary_t original = Describe(bytes);
  const std::string first = vorkel::utils::WriteBinary(&original, dir.str());
  fs::create_symlink(first, dir / "link");

  // The dump is read by its own name and through a symbolic link, which must be followed to the
  // regular file.
  for (const std::string& name : {first, (dir / "link").string()}) {
    SCOPED_TRACE(name);
    rtDevBinary_t* read = vorkel::utils::ReadBinary(name);
    ASSERT_NE(read, nullptr);
    // The dump holds the image bytes and nothing else, so the other fields of the descriptor
    // cannot be recovered and come back as zero.
    EXPECT_EQ(read->magic, 0u);
    EXPECT_EQ(read->version, 0u);
    ASSERT_EQ(read->length, bytes.size());
    EXPECT_EQ(std::memcmp(read->data, bytes.data(), bytes.size()), 0);

    // What was read is a valid descriptor for another dump, which takes a new number and so does
    // not replace the first file.
    const std::string second = vorkel::utils::WriteBinary(read, dir.str());
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile(second), ReadFile(first));
    // The caller owns both parts of the result: the bytes go back with free and the descriptor
    // with delete. The bytes come first, because the pointer to them is in the descriptor.
    std::free(const_cast<void*>(read->data));
    delete read;
  }
}

TEST(ReadBinaryTest, GivesNullForAnythingButAWholeRegularFile) {
  TempDir dir;
  vorkel::test::WriteFile(dir / "empty", "");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The target is never made, so following the link finds no file.
  fs::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    std::string name;
    std::string message;
  };
  std::vector<Case> cases = {
      {(dir / "missing").string(), " is not regular file"},
      {(dir / "dir").string(), " is not regular file"},
      {(dir / "fifo").string(), " is not regular file"},  // not opened, so never blocks
      {(dir / "dangling").string(), " is not regular file"},
      {"/dev/null", " is not regular file"},
      {(dir / "empty").string(), " is empty"},
  };
  // A kernel attribute file announces a nominal size and delivers far fewer bytes.
  const std::string nominal = "/sys/devices/system/cpu/online";
  // The row is added where the size and the content really differ. With a size of 4096 and the
  // content "0-7" plus a newline, the message ends in " delivered 4 of its 4096 bytes".
  if (fs::is_regular_file(nominal) && fs::file_size(nominal) > ReadFile(nominal).size()) {
    cases.push_back({nominal, " delivered " + std::to_string(ReadFile(nominal).size()) +
                                  " of its " + std::to_string(fs::file_size(nominal)) + " bytes"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtDevBinary_t* read = nullptr;
    const Captured captured = Capture(1, [&] { read = vorkel::utils::ReadBinary(c.name); });
    EXPECT_EQ(read, nullptr);
    EXPECT_TRUE(captured.Has("WARNING", c.name + c.message));
    // One line per refusal: the first reason found ends the read.
    EXPECT_EQ(captured.log.size(), 1u);
  }
}

TEST(ReadBinaryTest, FileThatCannotBeOpenedGivesNull) {
  TempDir dir;
  vorkel::test::WriteFile(dir / "secret", "bytes");
  fs::permissions(dir / "secret", fs::perms::none);
  // Others may pass through the directory, so the child still reaches the file after giving up its
  // privileges. The refusal then comes from the file's own mode and not from the path to it.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string name = (dir / "secret").string();
  // Set in the parent so that the child process inherits it and prints the warning that the
  // pattern below looks for.
  vorkel_log_level.store(1);
  // Run apart, without privileges that would open any file.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
          // The group is given up first, since after setuid the process may no longer change it.
          // Code 2 keeps a failure of this step apart from 1, a read that gave a result.
          std::_Exit(2);
        }
        std::_Exit(vorkel::utils::ReadBinary(name) == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), name + " cannot be opened: Permission denied");
  vorkel_log_level.store(0);
}

// ---------------------------------------------------------------------------------------------
// The link check

// Runs the link check in a temp dir whose PATH puts decoys first: a shell, `bash` and `touch`
// that only leave a marker. Only `file` may ever run, and no name may be acted upon.
class IsObjectLinkedTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "decoys");
    for (const char* decoy : {"sh", "bash", "dash", "touch", "env"}) {
      // The marker's path is absolute, so a decoy leaves it there from any working directory, and
      // it lies outside the work directory whose entries a test counts.
      WriteScript(dir_ / "decoys" / decoy, "echo ran >> '" + (dir_ / "marker").string() + "'\n");
    }
    fs::create_directory(dir_ / "work");
    // The decoys win over the system's programs of the same name, while `file` has no decoy and is
    // still found behind them.
    path_.emplace("PATH", (dir_ / "decoys").string() + ":/usr/bin:/bin");
    // Tests use relative names from here on, so a name such as "-h" reaches the utility with its
    // dash in front.
    cwd_.emplace(dir_ / "work");
  }
  void TearDown() override {
    // The working directory is left before the temp dir is removed with the fixture. The marker is
    // checked last, when the test body has made all its calls.
    cwd_.reset();
    path_.reset();
    EXPECT_FALSE(fs::exists(dir_ / "marker")) << "something other than file ran";
  }

  // Declared first and so destroyed last, after the two scopes that refer to directories inside
  // it.
  TempDir dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedCwd> cwd_;
};

TEST_F(IsObjectLinkedTest, TellsLinkedProgramsFromObjectsWhateverTheName) {
  struct Case {
    const char* name;
    const char* source;
    bool linked;
  } const cases[] = {
      {"program", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"object.o", VORKEL_TEST_SAMPLE_OBJECT, false},
      // The description starts with the name, so the name alone can make it linked.
      {"not_linked_at_all.o", VORKEL_TEST_SAMPLE_OBJECT, true},
      // A name that reached the utility other than as one whole operand would not be found,
      // or would be taken as an option, and the program would not count as linked.
      {"with blanks  in it", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"quotes ' and \" both", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"x; touch pwned", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"$(touch pwned)", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"`touch pwned` | sh && touch pwned", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"-h", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"--version", VORKEL_TEST_SAMPLE_PROGRAM, true},
      {"-z.o", VORKEL_TEST_SAMPLE_OBJECT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(c.source, c.name);
    // Starts as the opposite of the expected answer, so a call that sets nothing fails the row.
    bool linked = !c.linked;
    const Captured captured = Capture(2, [&] { linked = vorkel::utils::IsObjectLinked(c.name); });
    EXPECT_EQ(linked, c.linked);
    // The log shows the command with its arguments joined by blanks, for example "file -- -h"; the
    // two dashes end the options, so what follows is taken as a file name.
    EXPECT_TRUE(
        captured.Has("INFO", std::string("Run command <file -- ") + c.name + "> with status 0"));
    EXPECT_TRUE(captured.other_err.empty()) << captured.other_err.front();
  }
  // The decoy `touch` leaves the marker instead; this catches one reached by another way than the
  // PATH.
  EXPECT_FALSE(fs::exists("pwned"));
  // One entry for each of the 11 rows: no name was split into several files and nothing else was
  // created.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator("."), {})), std::size(cases));
}

TEST_F(IsObjectLinkedTest, NameThatIsNoRegularFileRunsNothing) {
  fs::create_directory("dir");
  fs::create_symlink("gone", "dangling");
  for (const std::string name : {"missing", "dir", "dangling", "/dev/null"}) {
    SCOPED_TRACE(name);
    bool linked = true;
    const Captured captured = Capture(2, [&] { linked = vorkel::utils::IsObjectLinked(name); });
    EXPECT_FALSE(linked);
    EXPECT_TRUE(captured.Has("WARNING", name + " is not regular file"));
    // At level 2 the line about the command run would be logged as well, so the warning standing
    // alone shows that the check stopped before it.
    EXPECT_EQ(captured.log.size(), 1u) << "no command was run";
  }
}

TEST_F(IsObjectLinkedTest, UtilityMissingFromThePathCountsAsNotLinked) {
  fs::copy_file(VORKEL_TEST_SAMPLE_PROGRAM, "program");
  fs::create_directory(dir_ / "empty");
  // Nested in the fixture's own setting: it ends with the test body, before TearDown restores the
  // outer PATH.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  bool linked = true;
  const Captured captured = Capture(2, [&] { linked = vorkel::utils::IsObjectLinked("program"); });
  EXPECT_FALSE(linked);
  // The program is linked, so the answer false comes from the utility that could not be run. Its
  // status is -1, which no exit code or signal gives.
  EXPECT_TRUE(captured.Has("INFO", "Run command <file -- program> with status -1"));
}

// A stand-in `file` first on the PATH shows what the child receives and how its end is
// reported: the arguments, an empty standard input, no descriptor of the parent beyond the
// three standard ones, the platform's wait status, and standard error left alone.
TEST_F(IsObjectLinkedTest, ChildGetsItsArgumentsAloneAndItsStatusIsLogged) {
  constexpr int kParentFd = 57;
  const fs::path record = dir_ / "record";
  struct Case {
    const char* name;
    const char* tail;  // what the stand-in does after recording
    bool linked;
    // The raw wait status: exit code 3 appears as 3 << 8, that is 768, and death by signal 9 as 9.
    // The answer follows from standard output alone, so a failing utility that printed a
    // description still counts.
    int status;
    const char* on_stderr;
  } const cases[] = {
      {"describes a linked file", "echo \"$2: ELF executable, dynamically linked\"\n", true, 0, ""},
      {"prints nothing", "exit 0\n", false, 0, ""},
      {"fails after a description", "echo \"$2: statically linked\"; exit 3\n", true, 3 << 8, ""},
      {"is killed", "kill -9 $$\n", false, 9, ""},
      {"writes only to standard error", "echo \"$2: linked\" >&2\n", false, 0, "linked"},
  };
  fs::create_directory(dir_ / "fake");
  fs::copy_file(VORKEL_TEST_SAMPLE_OBJECT, "a b.o");
  const int opened = open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free descriptor from 57 up, and the check below insists on 57 itself.
  // The copy has no close-on-exec flag, so it would reach the child unless it is closed on the
  // way.
  const int parent_fd = fcntl(opened, F_DUPFD, kParentFd);
  close(opened);
  ASSERT_EQ(parent_fd, kParentFd);
  ScopedEnv path("PATH",
                 (dir_ / "fake").string() + ":" + (dir_ / "decoys").string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, with the case's tail at the end. The script records its argument
    // count, each argument in brackets, the target of its standard input and its open descriptors;
    // `$$` is the shell's own process.
    WriteScript(dir_ / "fake" / "file",
                "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done\n"
                "  readlink /proc/$$/fd/0\n"
                "  ls /proc/$$/fd; } > '" +
                    record.string() + "'\n" + c.tail);
    bool linked = !c.linked;
    const Captured captured = Capture(2, [&] { linked = vorkel::utils::IsObjectLinked("a b.o"); });
    EXPECT_EQ(linked, c.linked);
    EXPECT_TRUE(captured.Has(
        "INFO", "Run command <file -- a b.o> with status " + std::to_string(c.status)));
    const std::string seen = ReadFile(record);
    // The 10 is the length of "/dev/null" with its newline. If that text is absent, npos + 10
    // wraps to 9 and the short piece fails the comparison.
    EXPECT_EQ(seen.substr(0, seen.find("/dev/null\n") + 10), "2\n[--]\n[a b.o]\n/dev/null\n");
    // The shell reading the script holds one descriptor of its own; the parent's is gone.
    EXPECT_EQ(seen.find("\n" + std::to_string(kParentFd) + "\n"), std::string::npos) << seen;
    if (c.on_stderr[0] == '\0') {
      EXPECT_TRUE(captured.other_err.empty()) << captured.other_err.front();
    } else {
      ASSERT_EQ(captured.other_err.size(), 1u);
      EXPECT_NE(captured.other_err.front().find(c.on_stderr), std::string::npos);
    }
  }
  // Kept open through all cases, since each child must start while the parent still holds it.
  close(parent_fd);
}

// ---------------------------------------------------------------------------------------------
// The collector's dump screens what the application passes

// The only test of this program that creates the collector: its settings are read once.
TEST(DumpBinaryTest, DescriptorWithoutAnImageIsSkippedWithAWarning) {
  TempDir dir;
  // Both variables must be set before the first call of get(), because later changes no longer
  // reach the collector.
  ScopedEnv data_path("VORKEL_DATA_PATH", dir.str());
  ScopedEnv level("VORKEL_LOG_LEVEL", "1");
  const SimCollector* c = SimCollector::get();
  ASSERT_EQ(c->args().data_path, dir.str()) << "collector created before this test";

  const std::string bytes =
      "\x7f"
      "ELF image";
  struct Case {
    const void* data;
    uint64_t length;
    bool dumped;
  } const cases[] = {{nullptr, 64, false},
                     {bytes.data(), 0, false},
                     {nullptr, 0, false},
                     {bytes.data(), bytes.size(), true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.data << " " << k.length);
    rtDevBinary_t binary{};
    binary.data = k.data;
    binary.length = k.length;
    // Level 2 lets both outcomes through, the warning and the INFO line of a dump, so each case
    // can expect exactly one line.
    const Captured captured = Capture(2, [&] { c->DumpBinary(&binary); });
    ASSERT_EQ(captured.log.size(), 1u);
    EXPECT_EQ(captured.log[0].unit, "sim_collector.cpp");
    EXPECT_EQ(captured.log[0].tag, k.dumped ? "INFO" : "WARNING") << captured.log[0].message;
  }
  // One of the four cases leaves a file. This must stop the test on a mismatch, as the next line
  // dereferences the iterator and an empty directory would give the end.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  EXPECT_EQ(ReadFile(fs::directory_iterator(dir.path())->path()), bytes);
}

// ---------------------------------------------------------------------------------------------
// Preconditions of the exported helpers

TEST(UtilsPreconditionTest, BrokenPreconditionStopsWithItsCondition) {
  // In this style the child runs the test program afresh up to the checked call instead of
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bytes = "x";
  const rtDevBinary_t binary = Describe(bytes);
  struct Case {
    const char* condition;
    // The calls that capture by reference use `bytes` and `binary` above, which live until the
    // test ends.
    std::function<void()> call;
  } const cases[] = {
      {"binary != nullptr", [] { vorkel::utils::WriteBinary(nullptr, "/tmp"); }},
      {"!data_path.empty()", [&] { vorkel::utils::WriteBinary(&binary, ""); }},
      {"!path.empty()", [&] { vorkel::utils::WriteFile("", bytes.data(), 1); }},
      {"data != nullptr", [] { vorkel::utils::WriteFile("/tmp/never", nullptr, 1); }},
      {"size > 0", [&] { vorkel::utils::WriteFile("/tmp/never", bytes.data(), 0); }},
      {"!filename.empty()", [] { vorkel::utils::ReadBinary(""); }},
      {"!filename.empty()", [] { vorkel::utils::IsObjectLinked(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    std::string pattern;
    // The condition goes into a regular expression, so its special characters are escaped:
    // "!path.empty()" becomes "!path\.empty\(\)".
    for (const char ch : std::string(c.condition)) {
      if (std::strchr("().*+?[]{}|^$\\", ch) != nullptr) {
        pattern += '\\';
      }
      pattern += ch;
    }
    EXPECT_DEATH(c.call(),
                 "utils\\.cpp:[0-9]+: .*vorkel::utils::.*Assertion `" + pattern + "' failed");
  }
  // The data and size conditions are checked before the file is created, so the refused writes
  // leave nothing behind.
  EXPECT_FALSE(fs::exists("/tmp/never"));
}
