// Times how long a short command takes to start and end with each of several LD_PRELOAD
// values, to see what preloading a library costs a process: ROUNDS rounds, each running the
// command once with every value in turn (so that a drift of the machine touches all alike),
// and prints one line per value, "<median microseconds> <mean microseconds> <value>".
//
//   compression_load_timer ROUNDS PRELOAD... -- COMMAND [ARG...]
//
// A PRELOAD of "-" runs the command with no LD_PRELOAD at all.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One run of the command; its wall time in microseconds, or a negative value when it failed.
double Once(char** command, const std::string& preload) {
  const double start = NowUs();
  const pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    // What the command (or a library's farewell line) prints is not part of the figure.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    if (preload == "-") {
      unsetenv("LD_PRELOAD");
    } else {
      setenv("LD_PRELOAD", preload.c_str(), 1);
    }
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return NowUs() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 2;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) {
    ++separator;
  }
  if (argc < 5 || separator == 2 || separator + 1 >= argc) {
    std::fprintf(stderr, "usage: %s ROUNDS PRELOAD... -- COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> preloads(argv + 2, argv + separator);
  std::vector<std::vector<double>> times(preloads.size());
  for (long round = 0; round < rounds; ++round) {
    for (size_t p = 0; p < preloads.size(); ++p) {
      const double us = Once(argv + separator + 1, preloads[p]);
      if (us < 0) {
        std::fprintf(stderr, "%s failed with LD_PRELOAD=%s\n", argv[separator + 1],
                     preloads[p].c_str());
        return 1;
      }
      times[p].push_back(us);
    }
  }
  for (size_t p = 0; p < preloads.size(); ++p) {
    std::vector<double>& t = times[p];
    std::sort(t.begin(), t.end());
    double sum = 0;
    for (double us : t) {
      sum += us;
    }
    std::printf("%.1f %.1f %s\n", t[t.size() / 2], sum / static_cast<double>(t.size()),
                preloads[p].c_str());
  }
  return 0;
}
