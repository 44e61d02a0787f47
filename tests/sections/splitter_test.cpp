// The section engine's collection of a synchronisation, in this process: the Splitter, and the
// kernel copy of sections by the split and by the Splitter alike.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "collector/sim_collector.h"
#include "sections/log_split.h"
#include "sections/splitter.h"
#include "tests/support/child.h"
#include "tests/support/file_checks.h"
#include "tests/support/warning_capture.h"

// The kernel copy of this process: each call is counted and passed on to the C library's,
// unless a test makes the next calls fail with an error number of its choice (a file system
// that refuses, or a disk that fills up).
namespace {

std::atomic<int> copy_error{0};         // 0: the copies are passed on
std::atomic<unsigned> copy_failing{0};  // how many calls still fail with copy_error
std::atomic<unsigned> copy_calls{0};
std::atomic<uint64_t> copied_bytes{0};
std::atomic<int> copy_last_error{0};  // of the C library's copy

}  // namespace

extern "C" ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset,
                                   size_t size, unsigned flags) {
  using Copy = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
  static const Copy real = reinterpret_cast<Copy>(dlsym(RTLD_NEXT, "copy_file_range"));
  ++copy_calls;
  if (copy_failing.load() > 0) {
    --copy_failing;
    errno = copy_error.load();
    return -1;
  }
  const ssize_t n = real(in, in_offset, out, out_offset, size, flags);
  if (n > 0) {
    copied_bytes += static_cast<uint64_t>(n);
  } else if (n < 0) {
    copy_last_error = errno;
  }
  return n;
}

namespace fs = std::filesystem;
using vorkel::sections::kStagedAlways;
using vorkel::sections::kStagedBytesPerKernel;
using vorkel::test::InChild;
using vorkel::test::Inode;
using vorkel::test::Kernels;
using vorkel::test::LimitFileSize;
using vorkel::test::Mode;
using vorkel::test::ReadFile;
using vorkel::test::ReferenceSplit;
using vorkel::test::TempDir;
using vorkel::test::WarningCapture;
using vorkel::test::WriteFile;

namespace {

// The collection of a synchronisation: which directory entries it takes, and that what it
// cannot place stays where it is, for itself, and reaches its own kernel later.
class SplitterTest : public testing::Test {
 protected:
  // Launches handed over with consecutive ids, as the collector numbers them.
  std::vector<vorkel::sections::Handover> Launches(const std::vector<std::string>& directories) {
    std::vector<vorkel::sections::Handover> launches;
    for (const std::string& directory : directories) {
      launches.push_back({next_id_++, directory});
    }
    return launches;
  }
  std::string Log(const std::string& name) const { return ReadFile(camodel_ / name); }
  std::string Kernel(const std::string& directory, const std::string& log) const {
    return ReadFile(data_ / directory / log);
  }

  TempDir data_;
  TempDir camodel_;
  vorkel::sections::Splitter collection_{data_.str(), camodel_.str()};
  uint64_t next_id_ = 0;
};

TEST_F(SplitterTest, TakesOnlyRegularFilesNamedAsSimulatorLogs) {
  const struct {
    const char* name;
    bool collected;
  } cases[] = {
      {"core0_instr_log.dump", true},        {"core0_instr_log.dump.1", true},
      {"core1_instr_popped_log.dump", true}, {"core12_ccu_log.dump", true},
      {"core_icache_log.dump.old", true},    {"Core0_instr_log.dump", false},
      {"xcore0_instr_log.dump", false},      {"core0_instr.dump", false},
      {"core0_ICACHE_log.dump", false},      {"instr_log.dump", false},
  };
  for (const auto& c : cases) {
    WriteFile(camodel_ / c.name, std::string(c.name) + "\n+++++\n");
  }
  fs::create_directory(camodel_ / "sub");
  WriteFile(camodel_ / "sub" / "core0_instr_log.dump", "deeper\n+++++\n");
  // A directory under a log's name is no log: it is said once and left alone.
  fs::create_directory(camodel_ / "core7_ccu_log.dump");
  WarningCapture warnings;

  collection_.Collect(Launches({"k_0"}));

  const std::string err = warnings.Take();
  EXPECT_NE(err.find((camodel_ / "core7_ccu_log.dump").string() + " is not a regular file"),
            std::string::npos)
      << err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string(c.name) + "\n+++++\n";
    EXPECT_EQ(fs::exists(data_ / "k_0" / c.name), c.collected);
    EXPECT_EQ(Log(c.name), c.collected ? "" : content);
    if (c.collected) {
      EXPECT_EQ(Kernel("k_0", c.name), content);
    }
  }
  EXPECT_EQ(ReadFile(camodel_ / "sub" / "core0_instr_log.dump"), "deeper\n+++++\n");
  EXPECT_FALSE(fs::exists(data_ / "k_0" / "sub"));
  EXPECT_FALSE(fs::exists(data_ / "k_0" / "core7_ccu_log.dump"));
  EXPECT_TRUE(fs::is_directory(camodel_ / "core7_ccu_log.dump"));
}

TEST_F(SplitterTest, AFailedWriteKeepsThatSectionInItsLogUntilItCanBePlaced) {
  const std::string big = std::string(8192, 'x') + "\n+++++\n";
  WriteFile(camodel_ / "core0_instr_log.dump", "a\n+++++\n" + big + "c\n+++++\n");
  WriteFile(camodel_ / "core1_ccu_log.dump", "A\n+++++\nB\n+++++\nC\n+++++\n");

  const int status = InChild([&] {
    LimitFileSize(4096);
    const auto report = collection_.Collect(Launches({"k_0", "k_1", "k_2"}));
    // k_1's section of core0 could not be written: only k_0 and k_2 are settled, and the log
    // that keeps k_1's section is not emptied.
    if (report.settled.size() != 2 || collection_.unsettled() != 1) {
      return 1;
    }
    if (fs::exists(data_ / "k_1" / "core0_instr_log.dump")) {
      return 2;  // no part of a section is left behind
    }
    if (Log("core0_instr_log.dump").empty() || !Log("core1_ccu_log.dump").empty()) {
      return 3;
    }
    // The simulator appends the next launch's sections; the next collection, still under the
    // limit, tries again and hands the new sections to the new kernel only.
    LimitFileSize(RLIM_INFINITY);
    std::ofstream(camodel_ / "core0_instr_log.dump", std::ios::app) << "d\n+++++\n";
    std::ofstream(camodel_ / "core1_ccu_log.dump", std::ios::app) << "D\n+++++\n";
    LimitFileSize(4096);
    collection_.Collect(Launches({"k_3"}));
    LimitFileSize(RLIM_INFINITY);
    collection_.Collect({});
    return 0;
  });

  ASSERT_EQ(status, 0);
  // The child's collection object is gone with it; its files tell what it did.
  EXPECT_EQ(Kernel("k_0", "core0_instr_log.dump"), "a\n+++++\n");
  EXPECT_EQ(Kernel("k_1", "core0_instr_log.dump"), big);
  EXPECT_EQ(Kernel("k_2", "core0_instr_log.dump"), "c\n+++++\n");
  EXPECT_EQ(Kernel("k_3", "core0_instr_log.dump"), "d\n+++++\n");
  EXPECT_EQ(Kernel("k_1", "core1_ccu_log.dump"), "B\n+++++\n");
  EXPECT_EQ(Kernel("k_3", "core1_ccu_log.dump"), "D\n+++++\n");
  EXPECT_EQ(Log("core0_instr_log.dump"), "");
  EXPECT_EQ(Log("core1_ccu_log.dump"), "");
}

TEST_F(SplitterTest, ALogThatCannotBeEmptiedIsNeverHandedOutTwice) {
  // A log the program may read but not write: the simulator appends, the collector cannot
  // empty it, and every collection must go on from where the last one stopped.
  const fs::path log = camodel_ / "core0_instr_log.dump";
  WriteFile(log, "a\n+++++\nb\n+++++\n");
  // The child's status when it may write the log all the same (it runs as root): the case
  // cannot be made, which is a skip, never a pass.
  constexpr int kCannotBeMade = 77;
  const int status = InChild([&] {
    fs::permissions(log, fs::perms::owner_read);
    if (access(log.c_str(), W_OK) == 0) {
      return kCannotBeMade;
    }
    collection_.Collect(Launches({"k_0", "k_1"}));
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(log, std::ios::app) << "c\n+++++\n";
    fs::permissions(log, fs::perms::owner_read);
    collection_.Collect(Launches({"k_2"}));
    return 0;
  });
  if (status == kCannotBeMade) {
    GTEST_SKIP() << "the test runs as root, who may write any file";
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Kernel("k_0", log.filename()), "a\n+++++\n");
  EXPECT_EQ(Kernel("k_1", log.filename()), "b\n+++++\n");
  EXPECT_EQ(Kernel("k_2", log.filename()), "c\n+++++\n");
}

TEST_F(SplitterTest, SectionsBeyondTheLastKernelAreCountedAndEmptiedAway) {
  WriteFile(camodel_ / "core0_instr_log.dump", "a\n+++++\nb\n+++++\nc\n+++++\n");
  WarningCapture warnings;

  const auto report = collection_.Collect(Launches({"k_0"}));

  const std::string err = warnings.Take();
  ASSERT_EQ(report.logs.size(), 1u);
  EXPECT_EQ(report.logs[0].sections, 3u);
  EXPECT_EQ(report.logs[0].kernels, 1u);
  EXPECT_EQ(report.logs[0].left_over, 2u);
  EXPECT_NE(err.find("held 2 more sections"), std::string::npos) << err;
  EXPECT_NE(err.find((camodel_ / "core0_instr_log.dump").string()), std::string::npos) << err;
  EXPECT_EQ(Kernel("k_0", "core0_instr_log.dump"), "a\n+++++\n");
  EXPECT_EQ(Log("core0_instr_log.dump"), "");
}

// A log replaced between two collections (a new file under its name) holds only the sections
// written since: with fewer sections than the kernels waiting for it, the earliest get none,
// said in a WARNING, and the later ones their own; never another launch's section.
TEST_F(SplitterTest, AReplacedLogGivesItsSectionsToTheLatestLaunches) {
  const fs::path log = camodel_ / "core0_instr_log.dump";
  WriteFile(log, "a0\n+++++\n");
  collection_.Collect(Launches({"a_0"}));
  ASSERT_EQ(Kernel("a_0", log.filename()), "a0\n+++++\n");
  // a_1 wrote into the log, which was then replaced by a new file that b_2 wrote into.
  WriteFile(log, "a1\n+++++\n");
  WriteFile(camodel_ / "new", "b2\n+++++\n");
  fs::rename(camodel_ / "new", log);
  WarningCapture warnings;

  const auto report = collection_.Collect(Launches({"a_1", "b_2"}));

  const std::string err = warnings.Take();
  EXPECT_NE(err.find("Simulator log " + log.string() +
                     " holds no sections for the 1 kernels waiting when the log was replaced "
                     "or emptied by someone else; they get none from it: a_1"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(data_ / "a_1" / log.filename()));
  // The manifest tells that a_1's section of the log was lost.
  ASSERT_EQ(report.settled.size(), 2u);
  EXPECT_EQ(report.settled[0].directory, "a_1");
  ASSERT_EQ(report.settled[0].files.size(), 1u);
  EXPECT_EQ(report.settled[0].files[0].state, vorkel::sections::FileOutcome::State::kDropped);
  EXPECT_EQ(Kernel("b_2", log.filename()), "b2\n+++++\n");
  EXPECT_EQ(Log(log.filename()), "");

  // The next collection hands out as before.
  WriteFile(log, "c3\n+++++\n");
  collection_.Collect(Launches({"c_3"}));
  EXPECT_EQ(Kernel("c_3", log.filename()), "c3\n+++++\n");
}

// A log that still holds a kept section, emptied by someone else and written again past what
// the collections read of it, is the same file by its identity and size: its new content is
// told apart all the same (also when every section begins and ends alike, as repeated launches
// of one kernel do), the kept section is said to be lost, and no kernel takes bytes of the new
// content for its own.
TEST_F(SplitterTest, ALogRewrittenInPlaceIsNeverReadAtTheOldPlaces) {
  const fs::path log = camodel_ / "core0_instr_log.dump";
  const auto alike = [](int launch) {
    return std::string(5000, 'h') + "\nlaunch " + std::to_string(launch) + "\n" +
           std::string(5000, 't') + "\n+++++\n";
  };
  const struct {
    const char* name;
    std::string before;  // the sections of launches 0 and 1
    std::string after;   // of launches 2 and 3, written in place
    std::string third;   // launch 2's section as it is in `after`
    std::string fourth;  // launch 3's
  } cases[] = {
      {"sections unlike each other", "a0\n+++++\nb1\n+++++\n",
       "c2 line one\nc2 line two\n+++++\nd3\n+++++\n", "c2 line one\nc2 line two\n+++++\n",
       "d3\n+++++\n"},
      {"sections that begin and end alike", alike(0) + alike(1), alike(2) + alike(3), alike(2),
       alike(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(data_ / "b_1", "a file where b_1's directory goes\n");
    WriteFile(log, c.before);
    collection_.Collect(Launches({"a_0", "b_1"}));
    ASSERT_EQ(Log(log.filename()), c.before);  // b_1's section is kept
    fs::remove(data_ / "b_1");
    // Emptied and written again in place: the same inode.
    const ino_t inode = Inode(log);
    WriteFile(log, c.after);
    ASSERT_EQ(Inode(log), inode);
    WarningCapture warnings;

    collection_.Collect(Launches({"c_2", "d_3"}));

    const std::string err = warnings.Take();
    EXPECT_NE(err.find("kept for b_1"), std::string::npos) << err;
    EXPECT_NE(err.find("is lost: the log was replaced or emptied by someone else"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(data_ / "b_1" / log.filename()));
    EXPECT_EQ(Kernel("c_2", log.filename()), c.third);
    EXPECT_EQ(Kernel("d_3", log.filename()), c.fourth);
    EXPECT_EQ(Log(log.filename()), "");
    for (const std::string dir : {"a_0", "c_2", "d_3"}) {
      fs::remove_all(data_ / dir);
    }
  }
}

// Whether each kernel's section ended with a marker line, as the manifest tells it: also for
// the log's last line, whether or not it has its line feed.
TEST_F(SplitterTest, SaysOfEachSectionWhetherItEndedWithAMarkerLine) {
  const struct {
    const char* name;
    std::string log;
    std::vector<bool> markers;
  } cases[] = {
      {"every section closed", "a\n+++++\nb\n+++++\n", {true, true}},
      {"the last marker without its line feed", "a\n+++++\nb\n+++++", {true, true}},
      {"the last section cut short", "a\n+++++\nb\n", {true, false}},
      {"the last line without its line feed, no marker", "a\n+++++\nb", {true, false}},
      {"a marker inside the last line", "a\n+++++\nb+++++c", {true, true}},
      {"four plus signs at the end", "a\n+++++\n++++", {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(camodel_ / "core0_instr_log.dump", c.log);

    const auto report = collection_.Collect(Launches({"k_0", "k_1"}));

    ASSERT_EQ(report.settled.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(report.settled[k].files.size(), 1u);
      EXPECT_EQ(report.settled[k].files[0].marker, c.markers[k]) << k;
    }
    fs::remove_all(data_ / "k_0");
    fs::remove_all(data_ / "k_1");
  }
}

TEST_F(SplitterTest, AnUnplaceableSectionIsGivenUpAfterItsLastAttemptWithAWarning) {
  // A regular file stands where k_1's directory belongs, for good.
  WriteFile(data_ / "k_1", "not a directory\n");
  WriteFile(camodel_ / "core0_instr_log.dump", "a\n+++++\nb\n+++++\nc\n+++++\n");
  WarningCapture warnings;

  auto report = collection_.Collect(Launches({"k_0", "k_1", "k_2"}));
  EXPECT_EQ(report.settled.size(), 2u);
  for (unsigned i = 1; i < vorkel::sections::kPlacementAttempts; ++i) {
    EXPECT_EQ(Log("core0_instr_log.dump"), "a\n+++++\nb\n+++++\nc\n+++++\n") << i;
    report = collection_.Collect({});
  }

  const std::string err = warnings.Take();
  ASSERT_EQ(report.settled.size(), 1u);
  ASSERT_EQ(report.settled[0].files.size(), 1u);
  EXPECT_EQ(report.settled[0].files[0].state, vorkel::sections::FileOutcome::State::kDropped);
  EXPECT_NE(err.find("for k_1 (8 bytes) is given up"), std::string::npos) << err;
  EXPECT_EQ(Kernel("k_0", "core0_instr_log.dump"), "a\n+++++\n");
  EXPECT_EQ(Kernel("k_2", "core0_instr_log.dump"), "c\n+++++\n");
  EXPECT_EQ(ReadFile(data_ / "k_1"), "not a directory\n");
  EXPECT_EQ(Log("core0_instr_log.dump"), "");
  EXPECT_EQ(collection_.unsettled(), 0u);
}

TEST_F(SplitterTest, MissingLogDirectoryIsAnErrorAndItsLaunchesWaitForIt) {
  const fs::path missing = camodel_ / "missing";
  vorkel::sections::Splitter collection(data_.str(), missing.string());
  try {
    collection.Collect(Launches({"k_0"}));
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), missing);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(fs::is_empty(data_.path()));

  fs::create_directory(missing);
  WriteFile(missing / "core0_instr_log.dump", "a\n+++++\nb\n+++++\n");
  collection.Collect(Launches({"k_1"}));
  EXPECT_EQ(Kernel("k_0", "core0_instr_log.dump"), "a\n+++++\n");
  EXPECT_EQ(Kernel("k_1", "core0_instr_log.dump"), "b\n+++++\n");
}

// A log that grows back at its old offset after the collection emptied it (its writer keeps
// it open without O_APPEND): what stands before the writer's data is a hole, kept sparse or,
// on a file system that fills holes, written as NUL bytes. Neither reaches a kernel file, the
// log is said once, and the collections after it hand out as before. A log that this
// collection never emptied keeps its bytes as they are, NUL bytes at its start included.
struct HoleCase {
  const char* name;
  bool emptied_first;  // the collection emptied the log before the writer wrote again
  bool sparse;         // the hole is left as a hole; otherwise NUL bytes are written there
};

class SplitterHoleTest : public SplitterTest, public testing::WithParamInterface<HoleCase> {
 protected:
  // Writes `text` at byte `offset` of the log, as a writer whose own offset is there does.
  void WriteAt(uint64_t offset, const std::string& text) {
    const fs::path log = camodel_ / "core0_instr_log.dump";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    if (!GetParam().sparse) {
      const uint64_t size = fs::file_size(log);
      const std::string zeros(offset > size ? offset - size : 0, '\0');
      ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(size)),
                static_cast<ssize_t>(zeros.size()));
    }
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(text.size()));
    close(fd);
  }
};

TEST_P(SplitterHoleTest, WhatStandsBeforeTheWritersDataIsNoTrace) {
  const std::string log = "core0_instr_log.dump";
  // Past a block, so that a file system that keeps holes keeps this one.
  const std::string first = std::string(9000, 'a') + "\n+++++\n";
  WriteFile(camodel_ / log, "");
  uint64_t offset = 0;
  if (GetParam().emptied_first) {
    WriteAt(0, first);
    collection_.Collect(Launches({"k_0"}));
    ASSERT_EQ(Kernel("k_0", log), first);
    ASSERT_EQ(Log(log), "");
    offset = first.size();
  } else {
    // Bytes before the data that no emptying of this collection left there.
    WriteAt(first.size(), "");
  }
  WarningCapture warnings;
  WriteAt(GetParam().emptied_first ? offset : first.size(), "b\n+++++\n");
  collection_.Collect(Launches({"k_1"}));
  // An appending writer's next section, after the log was emptied, starts it.
  WriteAt(GetParam().emptied_first ? offset + 8 : 0, "c\n+++++\n");
  collection_.Collect(Launches({"k_2", "k_3"}));
  const std::string err = warnings.Take();

  const std::string path = (camodel_ / log).string();
  if (GetParam().emptied_first) {
    EXPECT_EQ(Kernel("k_1", log), "b\n+++++\n");
    EXPECT_EQ(Kernel("k_2", log), "c\n+++++\n");
    EXPECT_EQ(Kernel("k_3", log), "");
    size_t said = 0;
    for (size_t at = 0;
         (at = err.find(path + " grew back at its old offset", at)) != std::string::npos; ++at) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << err;
    EXPECT_NE(err.find("without O_APPEND"), std::string::npos) << err;
  } else {
    // Never emptied by the collection: the first section is the log's, bytes as they are.
    EXPECT_EQ(Kernel("k_1", log), std::string(first.size(), '\0') + "b\n+++++\n");
    EXPECT_EQ(Kernel("k_2", log), "c\n+++++\n");
    EXPECT_EQ(err.find("grew back"), std::string::npos) << err;
  }
  EXPECT_EQ(Log(log), "");
  // The next collection hands out as before.
  WriteFile(camodel_ / log, "d\n+++++\n");
  collection_.Collect(Launches({"k_4"}));
  EXPECT_EQ(Kernel("k_4", log), "d\n+++++\n");
}

INSTANTIATE_TEST_SUITE_P(Writers, SplitterHoleTest,
                         testing::Values(HoleCase{"SparseHole", true, true},
                                         HoleCase{"HoleFilledWithZeros", true, false},
                                         HoleCase{"NulBytesInALogNeverEmptied", false, false}),
                         [](const testing::TestParamInfo<HoleCase>& p) {
                           return std::string(p.param.name);
                         });

// Each section's bytes are copied by the kernel where both files allow it, and read and
// written where a file system refuses (another file system, one that cannot copy) or where
// compression needs them: the kernel files are the same byte for byte either way, for the
// split of one log and for the collection.
struct CopyCase {
  const char* name;
  int refusal;      // the error number the kernel copy fails with; 0: it copies
  bool compressed;  // VORKEL_COMPRESS=zstd
};

class CopyPathTest : public testing::TestWithParam<CopyCase> {
 protected:
  void SetUp() override {
    copy_calls = 0;
    copied_bytes = 0;
    copy_error = GetParam().refusal;
    copy_failing = GetParam().refusal != 0 ? 1000000 : 0;
  }
  void TearDown() override { copy_failing = 0; }

  TempDir data_;
  TempDir camodel_;
  const fs::path log_ = camodel_ / "core3_icache_log.dump";
};

// Sections of a few bytes and of several blocks, and a last line without its line feed.
const std::string kCopyLog = "a\n+++++\n" + std::string(300000, 'b') + "\n+++++\n\n+++++\nc\nd";

TEST_P(CopyPathTest, TheKernelFilesAreTheSameWhoeverCopies) {
  const CopyCase& c = GetParam();
  if (const std::string why = vorkel::test::WhyNotOnPath("zstd"); c.compressed && !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> expected = ReferenceSplit(kCopyLog, 5);
  const std::vector<std::string> names = Kernels(5);
  uint64_t section_bytes = 0;
  for (const std::string& section : expected) {
    section_bytes += section.size();
  }
  // The large section's tail, past the head written as it was read.
  const uint64_t tail = expected[1].size() - vorkel::sections::CopyPool::kMinBytes;
  if (!c.compressed) {
    // DumpLog, on one thread, writes the bytes as it reads them.
    WriteFile(log_, kCopyLog);
    ASSERT_TRUE(vorkel::sections::SplitLog(data_.str(), log_, names));
    for (size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(ReadFile(data_ / names[k] / log_.filename()), expected[k]) << k;
    }
    EXPECT_EQ(copy_calls.load(), 0u) << "kernel copies of the split";
    fs::remove_all(data_.path());
    fs::create_directory(data_.path());
  }

  TempDir camodel;
  WriteFile(camodel / log_.filename(), kCopyLog);
  vorkel::sections::Splitter collection(data_.str(), camodel.str());
  if (c.compressed) {
    collection.Compress({3, 1});
  }
  std::vector<vorkel::sections::Handover> launches;
  for (uint64_t k = 0; k < names.size(); ++k) {
    launches.push_back({k, names[k]});
  }
  const auto report = collection.Collect(launches);
  ASSERT_EQ(report.settled.size(), names.size());
  EXPECT_EQ(report.bytes, section_bytes);
  EXPECT_EQ(ReadFile(camodel / log_.filename()), "");
  if (c.compressed) {
    EXPECT_EQ(copy_calls.load(), 0u) << "compression reads the bytes";
    const std::string zstd = vorkel::test::OnPath("zstd");
    for (size_t k = 0; k < names.size(); ++k) {
      vorkel::test::ChildOptions options;
      options.argv = {zstd, "-d",
                      "-c", "-q",
                      "--", (data_ / names[k] / (log_.filename().string() + ".zst")).string()};
      options.preload = false;
      const vorkel::test::ChildResult r = vorkel::test::RunChild(options);
      ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
      EXPECT_EQ(r.out, expected[k]) << k;
    }
    return;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(ReadFile(data_ / names[k] / log_.filename()), expected[k]) << k;
  }
  // Refused, the tail is read and written.
  EXPECT_EQ(copy_calls.load(), 1u) << "kernel copies of the collection";
  EXPECT_EQ(copied_bytes.load(), c.refusal != 0 ? 0u : tail);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyPathTest,
    testing::Values(CopyCase{"KernelCopies", 0, false}, CopyCase{"OtherFileSystem", EXDEV, false},
                    CopyCase{"InvalidForTheFiles", EINVAL, false},
                    CopyCase{"NoSuchCall", ENOSYS, false},
                    CopyCase{"NotSupported", EOPNOTSUPP, false}, CopyCase{"Compressed", 0, true}),
    [](const testing::TestParamInfo<CopyCase>& p) { return std::string(p.param.name); });

// A collection of more launches than one round takes: the settled launches reach the sink a
// round at a time, in order, and every launch gets its own section across the rounds' ends,
// one that cannot be placed in a later round included.
TEST_F(SplitterTest, ManyLaunchesAreHandedOutAndSettledRoundByRound) {
  const size_t kernels = 2 * vorkel::sections::kRoundLaunches + 500;
  const size_t blocked = vorkel::sections::kRoundLaunches + 300;
  const std::vector<std::string> logs = {"core0_instr_log.dump", "core1_ccu_log.dump"};
  std::vector<std::string> directories;
  for (const std::string& log : logs) {
    std::string content;
    for (size_t k = 0; k < kernels; ++k) {
      content += log + " of " + std::to_string(k) + "\n+++++\n";
    }
    WriteFile(camodel_ / log, content);
  }
  for (size_t k = 0; k < kernels; ++k) {
    directories.push_back("k_" + std::to_string(k));
  }
  WriteFile(data_ / directories[blocked], "not a directory\n");
  std::vector<size_t> rounds;
  std::vector<uint64_t> order;

  const auto report = collection_.Collect(
      Launches(directories), [&](std::vector<vorkel::sections::SettledLaunch>& settled) {
        rounds.push_back(settled.size());
        for (const auto& launch : settled) {
          order.push_back(launch.id);
          EXPECT_EQ(launch.files.size(), logs.size()) << launch.directory;
        }
      });

  EXPECT_TRUE(report.settled.empty()) << "the sink took them";
  EXPECT_EQ(report.settled_count, kernels - 1);
  EXPECT_EQ(rounds.size(), 3u);
  for (size_t n : rounds) {
    EXPECT_LE(n, vorkel::sections::kRoundLaunches);
  }
  std::vector<uint64_t> expected;
  for (uint64_t k = 0; k < kernels; ++k) {
    if (k != blocked) {
      expected.push_back(k);
    }
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(collection_.unsettled(), 1u);
  for (const std::string& log : logs) {
    EXPECT_NE(Log(log), "") << "it keeps the blocked kernel's section";
    for (size_t k = 0; k < kernels; ++k) {
      if (k != blocked) {
        ASSERT_EQ(Kernel(directories[k], log), log + " of " + std::to_string(k) + "\n+++++\n") << k;
      }
    }
  }

  fs::remove(data_ / directories[blocked]);
  const auto next = collection_.Collect(Launches({"after"}));

  EXPECT_EQ(next.settled_count, 2u);
  for (const std::string& log : logs) {
    EXPECT_EQ(Kernel(directories[blocked], log),
              log + " of " + std::to_string(blocked) + "\n+++++\n");
    EXPECT_EQ(Kernel("after", log), "");
    EXPECT_EQ(Log(log), "");
  }
}

// A collection made to hand over many launches asks for each one's handover once, in order,
// and only as its round comes: it never holds more than a round's handovers not yet settled.
TEST_F(SplitterTest, HandoversAreMadeOnceEachAsTheirRoundComes) {
  const size_t kernels = 2 * vorkel::sections::kRoundLaunches + 500;
  const std::vector<std::string> logs = {"core0_instr_log.dump", "core1_ccu_log.dump"};
  for (const std::string& log : logs) {
    std::string content;
    for (size_t k = 0; k < kernels; ++k) {
      content += log + " of " + std::to_string(k) + "\n+++++\n";
    }
    WriteFile(camodel_ / log, content);
  }
  size_t made = 0;
  size_t settled = 0;
  size_t most_ahead = 0;
  const auto report = collection_.Collect(
      kernels,
      [&](size_t i) {
        EXPECT_EQ(i, made) << "asked out of order, or twice";
        ++made;
        most_ahead = std::max(most_ahead, made - settled);
        return vorkel::sections::Handover{1000 + i, "k_" + std::to_string(i)};
      },
      [&](std::vector<vorkel::sections::SettledLaunch>& done) {
        for (const auto& launch : done) {
          EXPECT_EQ(launch.id, 1000 + settled);
          ++settled;
        }
      });

  EXPECT_EQ(made, kernels);
  EXPECT_EQ(settled, kernels);
  EXPECT_EQ(report.settled_count, kernels);
  EXPECT_EQ(most_ahead, vorkel::sections::kRoundLaunches);
  for (const std::string& log : logs) {
    EXPECT_EQ(Log(log), "");
    for (size_t k = 0; k < kernels; k += 499) {
      ASSERT_EQ(Kernel("k_" + std::to_string(k), log),
                log + " of " + std::to_string(k) + "\n+++++\n");
    }
  }
}

// A kernel copy that fails for the kernel file (the disk is full) is a failed write, not a
// refusal: the section stays in its log and reaches its own kernel once there is room.
TEST_F(SplitterTest, AKernelCopyThatFailsKeepsItsSectionForTheNextCollection) {
  const std::string large = std::string(300000, 'a') + "\n+++++\n";
  const std::string log = large + "b\n+++++\n" + large + "c\n+++++\n";
  WriteFile(camodel_ / "core0_instr_log.dump", log);
  copy_error = ENOSPC;
  copy_failing = 1;
  copy_calls = 0;
  WarningCapture warnings;

  const auto first = collection_.Collect(Launches({"k_0", "k_1", "k_2", "k_3"}));

  const std::string err = warnings.Take();
  EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
  EXPECT_EQ(first.settled.size(), 3u);
  EXPECT_FALSE(fs::exists(data_ / "k_0" / "core0_instr_log.dump"));
  EXPECT_EQ(Kernel("k_1", "core0_instr_log.dump"), "b\n+++++\n");
  EXPECT_EQ(Kernel("k_2", "core0_instr_log.dump"), large);
  EXPECT_EQ(Kernel("k_3", "core0_instr_log.dump"), "c\n+++++\n");
  EXPECT_EQ(copy_calls.load(), 2u) << "the kernel still copies the large section after it";
  EXPECT_EQ(Log("core0_instr_log.dump"), log);

  const auto second = collection_.Collect(Launches({"k_4"}));

  EXPECT_EQ(second.settled.size(), 2u);
  EXPECT_EQ(Kernel("k_0", "core0_instr_log.dump"), large);
  EXPECT_EQ(Kernel("k_4", "core0_instr_log.dump"), "") << "the log held no section for k_4";
  EXPECT_EQ(Log("core0_instr_log.dump"), "");
}

// With staging on, a collection's first part takes the logs' content into the staging file and
// empties the logs; the rest reads the staging file while the simulator writes the logs again.
class StagedSplitterTest : public SplitterTest {
 protected:
  StagedSplitterTest() { collection_.EnableStaging(); }
  const std::string large_ = std::string(300000, 'a') + "\n+++++\n";
  const std::string log_ = "core0_instr_log.dump";
};

// A section that cannot be placed stays in the staging file, not in the log, which holds only
// what the simulator wrote since; the next collection places it, then hands out the new ones.
TEST_F(StagedSplitterTest, AnUnplacedSectionWaitsInTheStagingFileWhileTheLogIsWrittenAgain) {
  WriteFile(camodel_ / log_, large_ + "b\n+++++\n");
  ASSERT_TRUE(collection_.Stage(1));
  EXPECT_EQ(Log(log_), "") << "emptied as it was staged";
  std::ofstream(camodel_ / log_, std::ios::app) << "c\n+++++\n";
  copy_error = ENOSPC;
  copy_failing = 1;
  WarningCapture warnings;

  const auto first = collection_.Collect(Launches({"k_0", "k_1"}));

  EXPECT_NE(warnings.Take().find(std::strerror(ENOSPC)), std::string::npos);
  EXPECT_EQ(first.settled.size(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "k_0" / log_));
  EXPECT_EQ(Kernel("k_1", log_), "b\n+++++\n");
  EXPECT_EQ(Log(log_), "c\n+++++\n") << "what the simulator wrote since is left to the next";

  const auto second = collection_.Collect(Launches({"k_2"}));

  EXPECT_EQ(second.settled.size(), 2u);
  EXPECT_EQ(Kernel("k_0", log_), large_);
  EXPECT_EQ(Kernel("k_2", log_), "c\n+++++\n");
  EXPECT_EQ(Log(log_), "");
  EXPECT_EQ(collection_.unsettled(), 0u);
}

// Large sections are read in place, with the writers held: the staging copy would cost about
// as long as the whole split. Small ones, or many kernels for the bytes, are staged.
TEST_F(StagedSplitterTest, LargeSectionsAreReadInPlaceAndManySmallOnesStaged) {
  // A small collection first, staged: the rule holds for the collections after it too.
  WriteFile(camodel_ / log_, "s\n+++++\n");
  ASSERT_TRUE(collection_.Stage(1));
  ASSERT_EQ(collection_.Collect(Launches({"s_0"})).settled.size(), 1u);
  const std::string big = std::string(kStagedAlways, 'a') + "\n+++++\n";
  WriteFile(camodel_ / log_, big + "b\n+++++\n");

  EXPECT_FALSE(collection_.Stage(2));
  EXPECT_EQ(Log(log_), big + "b\n+++++\n") << "left in the log until the split";
  const auto in_place = collection_.Collect(Launches({"k_0", "k_1"}));
  EXPECT_EQ(in_place.settled.size(), 2u);
  EXPECT_EQ(Kernel("k_0", log_), big);
  EXPECT_EQ(Kernel("k_1", log_), "b\n+++++\n");
  EXPECT_EQ(Log(log_), "");

  // The same bytes over enough kernels that each one's work outweighs copying them twice.
  const size_t kernels = kStagedAlways / kStagedBytesPerKernel + 2;
  std::string many;
  std::vector<std::string> names;
  for (size_t i = 0; i < kernels; ++i) {
    many += std::string(kStagedBytesPerKernel - 16, 'c') + "\n+++++\n";
    names.push_back("m_" + std::to_string(i));
  }
  WriteFile(camodel_ / log_, many);
  EXPECT_TRUE(collection_.Stage(kernels));
  EXPECT_EQ(Log(log_), "") << "emptied as it was staged";
  EXPECT_EQ(collection_.Collect(Launches(names)).settled.size(), kernels);
  EXPECT_EQ(Kernel(names.back(), log_), std::string(kStagedBytesPerKernel - 16, 'c') + "\n+++++\n");
}

// At the end, what the staging file still holds goes back into the log, ahead of what the
// simulator wrote since, in order; the next collector finds the log as it would have been
// without staging.
TEST_F(StagedSplitterTest, WhatTheStagingFileStillHoldsGoesBackIntoTheLogAtTheEnd) {
  WriteFile(camodel_ / log_, "a\n+++++\n" + large_ + "c\n+++++\n");
  ASSERT_TRUE(collection_.Stage(1));
  std::ofstream(camodel_ / log_, std::ios::app) << "d\n+++++\n";
  copy_error = ENOSPC;
  copy_failing = 1;
  WarningCapture warnings;
  collection_.Collect(Launches({"k_0", "k_1", "k_2"}));
  ASSERT_EQ(collection_.unsettled(), 1u);
  std::ofstream(camodel_ / log_, std::ios::app) << "e\n+++++\n";

  collection_.Unstage();

  EXPECT_EQ(Log(log_), large_ + "d\n+++++\n" + "e\n+++++\n");
  EXPECT_EQ(Kernel("k_0", log_), "a\n+++++\n");
  EXPECT_EQ(Kernel("k_2", log_), "c\n+++++\n");
  EXPECT_EQ(warnings.Take().find("is lost"), std::string::npos);
}

// A kernel file on another file system than the log's, for real: the kernel refuses to copy
// between them, and the sections are read and written.
TEST(KernelCopy, AKernelFileOnAnotherFileSystemIsReadAndWritten) {
  TempDir data;
  struct statfs here {};
  struct statfs shm {};
  if (statfs(data.str().c_str(), &here) != 0 || statfs("/dev/shm", &shm) != 0 ||
      access("/dev/shm", W_OK) != 0 || here.f_type == shm.f_type) {
    GTEST_SKIP() << "needs a writable /dev/shm of another file system type than " << data.str();
  }
  char pattern[] = "/dev/shm/vorkel-copy-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path camodel = pattern;
  WriteFile(camodel / "core0_instr_log.dump", kCopyLog);
  copy_calls = 0;
  copy_last_error = 0;
  vorkel::sections::Splitter collection(data.str(), camodel.string());

  std::vector<vorkel::sections::Handover> launches;
  for (uint64_t k = 0; k < 5; ++k) {
    launches.push_back({k, "k_" + std::to_string(k)});
  }
  collection.Collect(launches);

  const std::vector<std::string> expected = ReferenceSplit(kCopyLog, 5);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(ReadFile(data / ("k_" + std::to_string(k)) / "core0_instr_log.dump"), expected[k])
        << k;
  }
  EXPECT_EQ(copy_calls.load(), 1u);
  EXPECT_EQ(copy_last_error.load(), EXDEV);
  EXPECT_EQ(ReadFile(camodel / "core0_instr_log.dump"), "");
  fs::remove_all(camodel);
}

}  // namespace
