// Runs a program as an unprivileged user: vorkel_as_user UID PROGRAM [ARGUMENT...]
//
// Missing permissions do not stop root, so a test that runs as root provokes the faults that
// consist of them (a directory that may not be written or listed, a file that may not be
// read) in a program started through this one. When started by root it gives up its groups
// and takes UID as its user and group before it runs PROGRAM; otherwise it runs PROGRAM as it
// is. Exits with 77, after a line on standard error, when it cannot do either.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vorkel_as_user UID PROGRAM [ARGUMENT...]\n");
    return 77;
  }
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || geteuid() == 0)) {
    std::fprintf(stderr, "vorkel_as_user: cannot become uid %u: %s\n", uid, std::strerror(errno));
    return 77;
  }
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "vorkel_as_user: cannot run %s as uid %u: %s\n", argv[2], geteuid(),
               std::strerror(errno));
  return 77;
}
