// Test support for tests that split simulator logs in this process: kernel names, the split
// as defined line by line, what a path is on disk, and a child process for the changes this process
// must not make to itself (a file size limit). Header-only.
#ifndef VORKEL_TESTS_SUPPORT_FILE_CHECKS_H_
#define VORKEL_TESTS_SUPPORT_FILE_CHECKS_H_

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorkel::test {

// The names of `count` kernels: kernel_0, kernel_1, ...
inline std::vector<std::string> Kernels(size_t count) {
  std::vector<std::string> kernels;
  for (size_t i = 0; i < count; ++i) {
    kernels.push_back("kernel_" + std::to_string(i));
  }
  return kernels;
}

// A path's permission bits, and its inode number.
inline mode_t Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline ino_t Inode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Runs `body` in a child process made by fork and returns its exit status; used where the
// process itself must change (a file size limit), so that this test process is not.
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lowers the file size limit of this process (a child) so that writing past `bytes` fails
// with EFBIG instead of raising SIGXFSZ.
inline void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

// The split as defined line by line: each kernel takes lines up to and including the next one
// that holds "+++++", each written with a line feed; at the end of the log every further
// kernel takes nothing.
inline std::vector<std::string> ReferenceSplit(const std::string& log, size_t kernels) {
  std::istringstream input(log);
  std::vector<std::string> sections;
  for (size_t k = 0; k < kernels; ++k) {
    std::string section;
    std::string line;
    while (std::getline(input, line)) {
      section += line + "\n";
      if (line.find("+++++") != std::string::npos) {
        break;
      }
    }
    sections.push_back(section);
  }
  return sections;
}

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_SUPPORT_FILE_CHECKS_H_
