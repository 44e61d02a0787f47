// The exported DumpLog of the process's collector, in this process: one simulator log cut into
// the kernel directories of its data directory.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/sim_collector.h"
#include "tests/support/child.h"
#include "tests/support/file_checks.h"
#include "tests/support/warning_capture.h"

namespace fs = std::filesystem;
using vorkel::test::InChild;
using vorkel::test::Inode;
using vorkel::test::Kernels;
using vorkel::test::LimitFileSize;
using vorkel::test::Mode;
using vorkel::test::ReadFile;
using vorkel::test::TempDir;
using vorkel::test::WarningCapture;
using vorkel::test::WriteFile;

namespace {

// The collector reads its data path once, when it is made; main sets it first.
fs::path data_path;

// Each test starts with an empty data directory, recreated at the one path the process-wide
// collector keeps. The simulator log lives in a temporary directory that is new for each test.
class DumpLogTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(data_path);
    fs::create_directories(data_path);
    // If the collector had been made before main set the path, it would write somewhere else; the
    // failed assertion in SetUp then keeps the test body from running.
    ASSERT_EQ(collector_->args().data_path, data_path.string());
  }
  void TearDown() override { fs::remove_all(data_path); }

  // A kernel's part keeps the simulator log's own file name, as in
  // data/kernel_0/core0_instr_log.dump.
  fs::path KernelLog(const std::string& kernel) const {
    return data_path / kernel / log_.filename();
  }

  SimCollector* const collector_ = SimCollector::get();
  // Declared before log_, which is initialised from it.
  TempDir camodel_;
  const fs::path log_ = camodel_ / "core0_instr_log.dump";
};

// One log and what each kernel's file must hold afterwards; expected is read by kernel index, so
// it needs an entry for each of the kernels.
struct SplitCase {
  const char* name;
  std::string log;
  size_t kernels;
  std::vector<std::string> expected;
};

// A marker line closes its section and stays in it, and the n-th section goes to the n-th kernel.
// Kernels left over get empty files, and sections left over are dropped: three sections for one
// kernel leave just "a\n+++++\n", yet the log is emptied all the same.
TEST_F(DumpLogTest, CutsTheLogAtMarkerLinesAndEmptiesIt) {
  // The row with raw bytes gives its length, 11 (five bytes, five plus signs, a line feed),
  // because a plain literal would end at the zero byte.
  const SplitCase cases[] = {
      {"as many sections as kernels",
       "a\n+++++\nb\nc\n+++++\n",
       2,
       {"a\n+++++\n", "b\nc\n+++++\n"}},
      {"fewer sections than kernels", "a\n+++++\nb\n", 3, {"a\n+++++\n", "b\n", ""}},
      {"last line a marker, more kernels", "a\n+++++\n", 2, {"a\n+++++\n", ""}},
      {"more sections than kernels", "a\n+++++\nb\n+++++\nc\n", 1, {"a\n+++++\n"}},
      {"empty log", "", 2, {"", ""}},
      {"line feed at the end, no marker", "a\nb\n", 1, {"a\nb\n"}},
      {"last line without line feed", "a\n+++++\nb", 2, {"a\n+++++\n", "b\n"}},
      {"marker line without line feed", "a\n+++++", 2, {"a\n+++++\n", ""}},
      {"marker inside a longer line", "x\npre+++++post\ny\n", 2, {"x\npre+++++post\n", "y\n"}},
      {"four plus signs are no marker", "a++++b\n+++++\n", 2, {"a++++b\n+++++\n", ""}},
      {"carriage returns kept", "a\r\n+++++\r\nb\r", 2, {"a\r\n+++++\r\n", "b\r\n"}},
      {"empty lines copied", "\n\n+++++\n\n", 2, {"\n\n+++++\n", "\n"}},
      {"bytes kept as they are",
       std::string("a\0b\xff\n+++++\n", 11),
       1,
       {std::string("a\0b\xff\n+++++\n", 11)}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_, c.log);
    fs::permissions(log_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The same inode and mode afterwards show that the log is emptied in place, not replaced by a
    // new file.
    const ino_t inode = Inode(log_);

    collector_->DumpLog(log_, Kernels(c.kernels));

    // The rows share one data directory, so files of earlier rows are still there: an expected
    // empty file also proves that older content was replaced.
    for (size_t k = 0; k < c.kernels; ++k) {
      EXPECT_TRUE(fs::is_regular_file(KernelLog(Kernels(c.kernels)[k]))) << k;
      EXPECT_EQ(ReadFile(KernelLog(Kernels(c.kernels)[k])), c.expected[k]) << k;
    }
    EXPECT_EQ(fs::file_size(log_), 0u);
    EXPECT_EQ(Mode(log_), 0640u);
    EXPECT_EQ(Inode(log_), inode);
  }
}

TEST_F(DumpLogTest, ReusesAKernelDirectoryAndReplacesItsFile) {
  fs::create_directory(data_path / "kernel_0");
  // Longer than the new section, so any remains of the old content would show.
  WriteFile(KernelLog("kernel_0"), std::string(1000, 'z') + "\n");
  WriteFile(data_path / "kernel_0" / "notes", "kept\n");
  WriteFile(log_, "new\n+++++\n");

  collector_->DumpLog(log_, Kernels(1));

  EXPECT_EQ(ReadFile(KernelLog("kernel_0")), "new\n+++++\n");
  EXPECT_EQ(ReadFile(data_path / "kernel_0" / "notes"), "kept\n");
}

// Directories come out as 0777 and files as 0666 without the mask's bits: 027 gives 0750 and 0640.
TEST_F(DumpLogTest, CreatesDirectoriesAndFilesWithTheFileCreationMask) {
  const struct {
    mode_t mask;
    mode_t directory;
    mode_t file;
  } cases[] = {{022, 0755, 0644}, {077, 0700, 0600}, {0, 0777, 0666}, {027, 0750, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask);
    // A directory or file that already exists would keep its mode from the previous mask.
    fs::remove_all(data_path / "kernel_0");
    WriteFile(log_, "a\n+++++\n");
    // The mask belongs to the whole process, so it is changed just for this call and then put
    // back.
    const mode_t previous = umask(c.mask);
    collector_->DumpLog(log_, Kernels(1));
    umask(previous);
    EXPECT_EQ(Mode(data_path / "kernel_0"), c.directory);
    EXPECT_EQ(Mode(KernelLog("kernel_0")), c.file);
  }
}

// The data directory itself is not created on demand: the error names the first kernel's
// directory, and the log keeps its content.
TEST_F(DumpLogTest, MissingDataDirectoryFailsAndKeepsTheLog) {
  fs::remove_all(data_path);
  WriteFile(log_, "a\n+++++\n");
  try {
    collector_->DumpLog(log_, Kernels(2));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), data_path / "kernel_0");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(ReadFile(log_), "a\n+++++\n");
  EXPECT_FALSE(fs::exists(data_path));
}

TEST_F(DumpLogTest, FailedWriteKeepsTheLogAndNamesTheFile) {
  // The sections take 8, 8199 and 2 bytes. Under the limit of 4096 the first fits, the second
  // fails and the third is not reached.
  const std::string log = "a\n+++++\n" + std::string(8192, 'b') + "\n+++++\nc\n";
  WriteFile(log_, log);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The limit is set in a child so that this process can go on writing. The child returns 0 once
  // it has sent the error text, 1 if nothing was thrown and 3 if the pipe failed.
  const int status = InChild([&] {
    close(pipe_fds[0]);
    LimitFileSize(4096);
    try {
      collector_->DumpLog(log_, Kernels(3));
    } catch (const fs::filesystem_error& e) {
      const std::string what = e.what();
      return write(pipe_fds[1], what.data(), what.size()) < 0 ? 3 : 0;
    }
    return 1;
  });
  // While this end stays open, read would wait for more data instead of reporting the end, and the
  // loop below would hang.
  close(pipe_fds[1]);
  std::string what;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    what.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);

  ASSERT_EQ(status, 0) << "the failed write was not reported";
  EXPECT_NE(what.find(KernelLog("kernel_1").string()), std::string::npos) << what;
  EXPECT_NE(what.find(std::strerror(EFBIG)), std::string::npos) << what;
  EXPECT_EQ(ReadFile(log_), log);
  EXPECT_EQ(ReadFile(KernelLog("kernel_0")), "a\n+++++\n");
  EXPECT_FALSE(fs::exists(data_path / "kernel_2"));
}

// Here one kernel's failure is a warning, not an exception. Its section "b" is skipped rather than
// passed on to kernel_2, and the log stays whole because it holds the only copy of that section.
TEST_F(DumpLogTest, UncreatableKernelLogFileKeepsOthersSectionsAndTheLog) {
  // Something other than a directory stands where kernel_1's directory would be.
  WriteFile(data_path / "kernel_1", "not a directory\n");
  WriteFile(log_, "a\n+++++\nb\n+++++\nc\n+++++\n");
  WarningCapture warnings;

  collector_->DumpLog(log_, Kernels(3));

  const std::string err = warnings.Take();
  EXPECT_NE(err.find("[COLLECTOR_WARNING]"), std::string::npos) << err;
  EXPECT_NE(err.find(KernelLog("kernel_1").string()), std::string::npos) << err;
  // The path of the kernel's file runs through a regular file, hence this error.
  EXPECT_NE(err.find(std::strerror(ENOTDIR)), std::string::npos) << err;
  EXPECT_EQ(ReadFile(KernelLog("kernel_0")), "a\n+++++\n");
  EXPECT_EQ(ReadFile(KernelLog("kernel_2")), "c\n+++++\n");
  EXPECT_EQ(ReadFile(log_), "a\n+++++\nb\n+++++\nc\n+++++\n");
}

// A missing log gives a warning and a normal return, with no kernel directories made and no log
// created.
TEST_F(DumpLogTest, MissingLogIsReportedAndNothingIsWritten) {
  WarningCapture warnings;

  collector_->DumpLog(log_, Kernels(2));

  const std::string err = warnings.Take();
  EXPECT_NE(err.find(log_.string()), std::string::npos) << err;
  EXPECT_NE(err.find(std::strerror(ENOENT)), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(data_path));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(DumpLogTest, BrokenPreconditionsStopTheProcessNamingTheCondition) {
  WriteFile(log_, "a\n+++++\n");
  // The expected text is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(collector_->DumpLog("", Kernels(1)), "!f.empty\\(\\)");
  EXPECT_DEATH(collector_->DumpLog(log_, {}), "!kernel_list.empty\\(\\)");
  EXPECT_EQ(ReadFile(log_), "a\n+++++\n");
}

}  // namespace

// The environment has to be ready before the first fixture asks for the collector.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The collector runs a thread of its own; a death test must start its child afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir root;
  data_path = root / "data";
  setenv("VORKEL_DATA_PATH", data_path.c_str(), 1);
  // Every later directory, a death test's child's own included, is made inside this one: the
  // child dies without removing what it made, and this process removes it all at its end.
  setenv("TMPDIR", root.str().c_str(), 1);
  // A level inherited from the caller's environment could change which warnings the tests get to
  // see.
  unsetenv("VORKEL_LOG_LEVEL");
  return RUN_ALL_TESTS();
}
