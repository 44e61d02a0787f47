#include "collector/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "collector/lifecycle.h"

namespace vorkel::collect {
namespace {

constexpr char kCollectRequest = 'C';
constexpr char kStopRequest = 'S';

// The pipe is made once and kept open for the life of the process, so that a handler racing
// with the unload never writes into a descriptor that has been closed and perhaps reused for a
// file of the application.
int request_pipe[2] = {-1, -1};
// The process whose thread reads the pipe: a forked child has no such thread, and its requests
// must never reach the parent's.
pid_t relay_pid = 0;
// Start and stop, which the collector's creation and the unload may run on different threads.
Mutex relay_mutex;
std::thread* relay_thread GUARDED_BY(relay_mutex) = nullptr;
// The handler's question, set before the handler is installed and kept for the life of the
// process, like the handler.
bool (*collector_present)() noexcept = nullptr;

// Collects everything and ends the process.
[[noreturn]] void CollectAndEnd(const RelayCalls& calls) {
  calls.collect_everything(calls.context);
  _Exit(0);
}

void signal_handler(int) {
  const int saved_errno = errno;
  const int write_fd = __atomic_load_n(&request_pipe[1], __ATOMIC_ACQUIRE);
  bool (*const present)() noexcept = __atomic_load_n(&collector_present, __ATOMIC_ACQUIRE);
  // With no collector to serve it (none yet, or after the unload, or in a forked child), the
  // request has nothing to collect and ends the process at once.
  if (!CollectorLive() || present == nullptr || !present() || write_fd < 0 ||
      __atomic_load_n(&relay_pid, __ATOMIC_ACQUIRE) != getpid()) {
    _Exit(0);
  }
  const char request = kCollectRequest;
  // A full pipe already holds a request, which is all that is needed.
  if (write(write_fd, &request, 1) < 0 && errno != EAGAIN) {
    _Exit(0);
  }
  errno = saved_errno;
}

bool OpenRequestPipe() {
  if (request_pipe[0] >= 0) {
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  request_pipe[0] = fds[0];
  __atomic_store_n(&request_pipe[1], fds[1], __ATOMIC_RELEASE);
  return true;
}

void RelayLoop(RelayCalls calls, int read_fd) {
  for (;;) {
    char request = 0;
    const ssize_t n = read(read_fd, &request, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || request == kStopRequest) {
      return;
    }
    if (request == kCollectRequest) {
      CollectAndEnd(calls);
    }
  }
}

}  // namespace

void StartRelay(const RelayCalls& calls) {
  MutexLock lock(relay_mutex);
  if (relay_thread != nullptr) {
    return;
  }
  __atomic_store_n(&collector_present, calls.present, __ATOMIC_RELEASE);
  if (!OpenRequestPipe()) {
    VORKEL_WARNING("SIGUSR1 will end the process without collecting: %s", std::strerror(errno));
    return;
  }
  // The thread runs with every signal blocked, so that the application's signals keep going to
  // the application's threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    relay_thread = new std::thread(RelayLoop, calls, request_pipe[0]);
    __atomic_store_n(&relay_pid, getpid(), __ATOMIC_RELEASE);
  } catch (const std::exception& e) {
    VORKEL_WARNING("SIGUSR1 will end the process without collecting: %s", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Installed with the thread that serves it; the handler stays installed for the life of the
  // process and ends it at once when there is nothing to serve.
  signal(SIGUSR1, signal_handler);
}

void StopRelay() {
  MutexLock lock(relay_mutex);
  if (relay_thread == nullptr || __atomic_load_n(&relay_pid, __ATOMIC_ACQUIRE) != getpid()) {
    return;
  }
  const char request = kStopRequest;
  while (write(request_pipe[1], &request, 1) < 0 && errno == EINTR) {
  }
  relay_thread->join();
  delete relay_thread;
  relay_thread = nullptr;
}

void ServeLateRequest(const RelayCalls& calls) {
  if (request_pipe[0] < 0 || __atomic_load_n(&relay_pid, __ATOMIC_ACQUIRE) != getpid()) {
    return;
  }
  // A handler that found the collector still live wrote its request after the stop: it is
  // served here, on the thread of the unload, while the collector is still there.
  const int flags = fcntl(request_pipe[0], F_GETFL);
  fcntl(request_pipe[0], F_SETFL, flags | O_NONBLOCK);
  char request = 0;
  while (read(request_pipe[0], &request, 1) == 1) {
    if (request == kCollectRequest) {
      CollectAndEnd(calls);
    }
  }
  fcntl(request_pipe[0], F_SETFL, flags);
}

}  // namespace vorkel::collect
