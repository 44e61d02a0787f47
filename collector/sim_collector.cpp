#include "collector/sim_collector.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "collector/log.h"
#include "utils/check.h"
#include "utils/data_layout.h"
#include "utils/file_io.h"
#include "utils/utils.h"

std::atomic<int32_t> vorkel_log_level{0};
SimCollector* collector = nullptr;

namespace {

// Serialises the creation of the collector; callers that find it published do not take it.
std::mutex creation_mutex;

// SIGUSR1 asks for every outstanding launch to be collected before the process ends. The
// collection takes the collector's mutex, allocates and writes files, none of which a signal
// handler may do, so the handler only writes one byte into a pipe and a thread started with
// the collector does the work. The pipe is made once and kept open for the life of the
// process, so that a handler racing with Unload never writes into a descriptor that has been
// closed and perhaps reused for a file of the application.
constexpr char kCollectRequest = 'C';
constexpr char kStopRequest = 'S';
int request_pipe[2] = {-1, -1};
// The process whose thread reads the pipe: after a fork the child has no such thread, and its
// requests must not reach the parent's.
pid_t relay_pid = 0;
std::thread* relay_thread = nullptr;

vorkel::collect::Manifest::Settings ManifestSettings(const SimCollectorArgs& args) {
  namespace layout = vorkel::layout;
  vorkel::collect::Manifest::Settings settings;
  settings.data_path = args.data_path;
  settings.camodel_log_path = args.camodel_log_path;
  settings.log_level = vorkel_log_level.load(std::memory_order_relaxed);
  settings.section_order = vorkel::collect::SectionOrderName(args.section_order);
  for (const char* variable :
       {layout::kLogLevelVariable, layout::kDataPathVariable, layout::kCamodelLogVariable,
        layout::kSectionOrderVariable, layout::kManifestVariable}) {
    if (const char* value = std::getenv(variable)) {
      settings.environment[variable] = value;
    }
  }
  return settings;
}

void signal_handler(int) {
  const int saved_errno = errno;
  const SimCollector* current = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  const int write_fd = __atomic_load_n(&request_pipe[1], __ATOMIC_ACQUIRE);
  if (current == nullptr || write_fd < 0 ||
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
    // Drop requests that a handler left behind for an earlier collector.
    const int flags = fcntl(request_pipe[0], F_GETFL);
    fcntl(request_pipe[0], F_SETFL, flags | O_NONBLOCK);
    char discarded[64];
    while (read(request_pipe[0], discarded, sizeof discarded) > 0) {
    }
    fcntl(request_pipe[0], F_SETFL, flags);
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

void RelayLoop(SimCollector* owner, int read_fd) {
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
      // The process ends with this collection: what it holds is never released, so that no
      // launch and no other collection runs between it and the end.
      std::optional<vorkel::collect::Sequencer::Hold> hold;
      try {
        hold.emplace(vorkel::collect::Sequencer::Get().Collection());
        owner->CollectAll("SIGUSR1");
        owner->FinishManifest("SIGUSR1");
      } catch (const std::exception& e) {
        VORKEL_WARNING("Collection on SIGUSR1 failed: %s", e.what());
      } catch (...) {
        VORKEL_WARNING("Collection on SIGUSR1 failed");
      }
      _Exit(0);
    }
  }
}

// Starts the thread that serves SIGUSR1 for `owner`. It runs with every signal blocked so
// that the application's signals keep going to the application's threads.
void StartRelay(SimCollector* owner) {
  if (!OpenRequestPipe()) {
    VORKEL_WARNING("SIGUSR1 will end the process without collecting: %s", std::strerror(errno));
    return;
  }
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    relay_thread = new std::thread(RelayLoop, owner, request_pipe[0]);
    __atomic_store_n(&relay_pid, getpid(), __ATOMIC_RELEASE);
  } catch (const std::exception& e) {
    VORKEL_WARNING("SIGUSR1 will end the process without collecting: %s", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void StopRelay() {
  if (relay_thread == nullptr) {
    return;
  }
  __atomic_store_n(&relay_pid, 0, __ATOMIC_RELEASE);
  const char request = kStopRequest;
  while (write(request_pipe[1], &request, 1) < 0 && errno == EINTR) {
  }
  // A thread that is collecting on a request ends the process when it is done, and then
  // this join never returns: the request wins over the unload.
  relay_thread->join();
  delete relay_thread;
  relay_thread = nullptr;
}

}  // namespace

SimCollector* SimCollector::get() {
  SimCollector* current = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (current != nullptr) {
    return current;
  }
  std::lock_guard<std::mutex> lock(creation_mutex);
  current = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (current == nullptr) {
    current = new SimCollector();
    __atomic_store_n(&collector, current, __ATOMIC_RELEASE);
  }
  return current;
}

SimCollector* SimCollector::Existing() {
  return __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
}

SimCollector::SimCollector() {
  SetArguments();
  collection_ =
      std::make_unique<vorkel::collect::LogCollection>(args_.data_path, args_.camodel_log_path);
  if (args_.manifest) {
    manifest_ = std::make_unique<vorkel::collect::Manifest>(args_.data_path);
    clock_ = std::make_unique<vorkel::collect::TickClock>();
    manifest_->Run(ManifestSettings(args_));
  }
  StartRelay(this);
  signal(SIGUSR1, signal_handler);
}

SimCollector::~SimCollector() {
  StopRelay();
}

void SimCollector::SetArguments() {
  if (const char* level_text = std::getenv(vorkel::layout::kLogLevelVariable)) {
    // Only the low 32 bits of the converted number count, as for any 32-bit level.
    const long converted = std::strtol(level_text, nullptr, 10);
    const auto level = static_cast<int32_t>(static_cast<uint32_t>(converted));
    vorkel_log_level.store(level > 3 ? 3 : level, std::memory_order_relaxed);
  }
  VORKEL_DEBUG("SimCollector debug logging is enabled");

  namespace layout = vorkel::layout;
  args_.data_path =
      layout::PathSettingFromEnvironment(layout::kDataPathVariable, layout::kDefaultDataPath);
  VORKEL_DEBUG("Data path is set to: %s", args_.data_path.c_str());

  args_.camodel_log_path = layout::PathSettingFromEnvironment(layout::kCamodelLogVariable,
                                                              layout::kDefaultCamodelLogPath);
  VORKEL_DEBUG("Camodel log path is set to: %s", args_.camodel_log_path.c_str());

  // The opt-in settings say nothing when they are not set, so that a bare preload writes
  // exactly the lines it always wrote.
  if (const char* order = std::getenv(layout::kSectionOrderVariable); order != nullptr) {
    if (std::strcmp(order, "launch") == 0) {
      args_.section_order = vorkel::collect::SectionOrder::kLaunch;
    } else if (std::strcmp(order, "stream") != 0 && *order != '\0') {
      VORKEL_WARNING(
          "%s=%s is neither \"stream\" nor \"launch\"; sections are handed out in "
          "stream order",
          layout::kSectionOrderVariable, order);
    }
    VORKEL_DEBUG("Section order is set to: %s", SectionOrderName(args_.section_order));
  }
  if (const char* manifest = std::getenv(layout::kManifestVariable); manifest != nullptr) {
    args_.manifest = std::strcmp(manifest, "1") == 0;
    if (!args_.manifest && std::strcmp(manifest, "0") != 0 && *manifest != '\0') {
      VORKEL_WARNING("%s=%s is neither 1 nor 0; no manifest is written", layout::kManifestVariable,
                     manifest);
    }
    if (args_.manifest) {
      VORKEL_DEBUG("Manifest is written to: %s",
                   vorkel::detail::JoinPath(args_.data_path, layout::kManifestFileName).c_str());
    }
  }
}

void SimCollector::DumpBinary(const rtDevBinary_t* binary) const {
  VORKEL_CHECK(binary != nullptr);
  WriteBinaryDump(binary);
}

std::optional<std::string> SimCollector::WriteBinaryDump(const rtDevBinary_t* binary) const {
  VORKEL_CHECK(binary != nullptr);
  // The descriptor comes from the application before the runtime has seen it, and the data
  // path from the environment: neither may end the process, so what cannot be dumped is
  // skipped with a WARNING line and the registration goes on.
  if (args_.data_path.empty()) {
    VORKEL_WARNING("No data directory is set; the device binary is not dumped");
    return std::nullopt;
  }
  if (binary->data == nullptr || binary->length == 0) {
    VORKEL_WARNING("Device binary with data %p and length %llu has no image; it is not dumped",
                   binary->data, static_cast<unsigned long long>(binary->length));
    return std::nullopt;
  }
  try {
    std::string path = vorkel::utils::WriteBinary(binary, args_.data_path);
    VORKEL_INFO("Object file %s was dumped", path.c_str());
    return path;
  } catch (const std::filesystem::filesystem_error& e) {
    VORKEL_WARNING("Device binary was not dumped to %s: %s", e.path1().c_str(),
                   e.code().message().c_str());
  } catch (const std::exception& e) {
    VORKEL_WARNING("Device binary was not dumped: %s", e.what());
  } catch (...) {
    VORKEL_WARNING("Device binary was not dumped");
  }
  return std::nullopt;
}
