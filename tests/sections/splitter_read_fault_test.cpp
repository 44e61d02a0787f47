// What the collection meets while it reads a simulator log: a read that fails part-way through
// a section, as a failing disk or network file system makes it, and another file put under the
// log's name while it is read. The collection runs in this process, with this executable's own
// pread standing in front of the C library's.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sections/splitter.h"
#include "tests/support/child.h"

namespace {

// The log whose reads fail (its inode; 0: none), and from which byte on.
std::atomic<ino_t> failing_inode{0};
std::atomic<off_t> failing_from{0};
// The log (its inode; 0: none) under whose name the file `replacement` is renamed once its
// reading reaches its end.
std::atomic<ino_t> replaced_inode{0};
std::string replacement;
std::string replaced_path;

}  // namespace

// Every pread of this process comes here first; the executable's own definition is found
// before the C library's.
extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
  const ino_t inode = failing_inode.load();
  struct stat st {};
  if (inode != 0 && fstat(fd, &st) == 0 && st.st_ino == inode &&
      offset + static_cast<off_t>(size) > failing_from.load()) {
    errno = EIO;
    return -1;
  }
  const ssize_t n = real(fd, buffer, size, offset);
  if (n == 0 && replaced_inode.load() != 0 && fstat(fd, &st) == 0 &&
      st.st_ino == replaced_inode.load()) {
    replaced_inode = 0;
    rename(replacement.c_str(), replaced_path.c_str());
  }
  return n;
}

namespace {

namespace fs = std::filesystem;
using vorkel::test::ReadFile;
using vorkel::test::TempDir;
using vorkel::test::WriteFile;

TEST(ReadFault, ASectionWhoseReadingFailsWaitsWholeForTheNextCollection) {
  TempDir data;
  TempDir camodel;
  const fs::path log = camodel / "core0_instr_log.dump";
  const std::string second = std::string(100, 'b') + "\n+++++\n";
  WriteFile(log, "a\n+++++\n" + second + "c\n+++++\n");
  // Blocks of 16 bytes: the second section takes several reads, and the third of them fails.
  vorkel::sections::Splitter collection(data.str(), camodel.str(), false, 16);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  failing_from = 40;
  failing_inode = st.st_ino;

  const auto first = collection.Collect({{0, "k_0"}, {1, "k_1"}, {2, "k_2"}});

  ASSERT_EQ(first.settled.size(), 1u);
  EXPECT_EQ(first.settled[0].id, 0u);
  EXPECT_EQ(ReadFile(data / "k_0" / "core0_instr_log.dump"), "a\n+++++\n");
  // Nothing of the section read so far is left in its kernel's file, and the log keeps it all.
  EXPECT_FALSE(fs::exists(data / "k_1" / "core0_instr_log.dump"));
  EXPECT_EQ(collection.unsettled(), 2u);

  // The disk reads again: the next collection gives k_1 its section whole, and k_2 its own.
  failing_inode = 0;
  const auto second_collection = collection.Collect({});

  EXPECT_EQ(second_collection.settled.size(), 2u);
  EXPECT_EQ(ReadFile(data / "k_1" / "core0_instr_log.dump"), second);
  EXPECT_EQ(ReadFile(data / "k_2" / "core0_instr_log.dump"), "c\n+++++\n");
  EXPECT_EQ(ReadFile(log), "");
}

// A read that fails in a later round of a collection of many launches: the launches before it
// keep what they got, the one whose section failed and every later one wait for the log,
// and the next collection gives each its own section.
TEST(ReadFault, AReadThatFailsInALaterRoundLeavesTheRestWaitingWhole) {
  TempDir data;
  TempDir camodel;
  const fs::path log = camodel / "core0_instr_log.dump";
  const size_t kernels = 2 * vorkel::sections::kRoundLaunches + 10;
  const size_t failing = vorkel::sections::kRoundLaunches + 5;
  const auto section = [](size_t k) { return "s" + std::to_string(100000 + k) + "\n+++++\n"; };
  std::string content;
  std::vector<vorkel::sections::Handover> launches;
  for (size_t k = 0; k < kernels; ++k) {
    content += section(k);
    launches.push_back({k, "k_" + std::to_string(k)});
  }
  WriteFile(log, content);
  // Sections are 14 bytes; blocks of 16 make every section a read of its own.
  vorkel::sections::Splitter collection(data.str(), camodel.str(), false, 16);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  failing_from = static_cast<off_t>(failing * section(0).size() + 3);
  failing_inode = st.st_ino;

  const auto first = collection.Collect(launches);

  // The read that fails may take in the end of the section before the failing one.
  const size_t settled = first.settled_count;
  EXPECT_GE(settled, failing - 1);
  EXPECT_LE(settled, failing);
  EXPECT_EQ(collection.unsettled(), kernels - settled);
  for (size_t k = 0; k < kernels; ++k) {
    const fs::path file = data / ("k_" + std::to_string(k)) / log.filename();
    if (k < settled) {
      ASSERT_EQ(ReadFile(file), section(k)) << k;
    } else {
      ASSERT_FALSE(fs::exists(file)) << k;
    }
  }
  EXPECT_EQ(ReadFile(log), content);

  failing_inode = 0;
  const auto second = collection.Collect({});

  EXPECT_EQ(second.settled_count, kernels - settled);
  for (size_t k = 0; k < kernels; ++k) {
    ASSERT_EQ(ReadFile(data / ("k_" + std::to_string(k)) / log.filename()), section(k)) << k;
  }
  EXPECT_EQ(ReadFile(log), "");
}

TEST(ReadFault, AFilePutUnderTheLogsNameWhileItIsReadIsNotEmptied) {
  TempDir data;
  TempDir camodel;
  const fs::path log = camodel / "core0_instr_log.dump";
  WriteFile(log, "a\n+++++\n");
  // Another file of the same size, which another process renames over the log once the
  // collection has read the log to its end and before it empties it.
  WriteFile(camodel / "other", "z\n+++++\n");
  replacement = (camodel / "other").string();
  replaced_path = log.string();
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  replaced_inode = st.st_ino;
  vorkel::sections::Splitter collection(data.str(), camodel.str());

  collection.Collect({{0, "k_0"}});

  ASSERT_EQ(replaced_inode.load(), 0u) << "the log was never read to its end";
  EXPECT_EQ(ReadFile(data / "k_0" / "core0_instr_log.dump"), "a\n+++++\n");
  // What stands under the log's name now was never read: it is left as it is, and the next
  // collection reads it afresh for its own launch.
  EXPECT_EQ(ReadFile(log), "z\n+++++\n");
  collection.Collect({{1, "k_1"}});
  EXPECT_EQ(ReadFile(data / "k_1" / "core0_instr_log.dump"), "z\n+++++\n");
  EXPECT_EQ(ReadFile(log), "");
}

}  // namespace
