#include "collector/sim_collector.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/check.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "collector/lifecycle.h"
#include "collector/relay.h"
#include "contract/data_layout.h"
#include "utils/utils.h"

SimCollector* collector = nullptr;

namespace {

// How long the end of the process waits for a collection still running on another thread.
constexpr int kUnloadWaitSeconds = 30;

// How long SIGUSR1 waits for a collection in progress, and for the synchronisations inside
// the runtime (which may be writing their sections), before it ends the process regardless.
constexpr int kSignalWaitSeconds = 5;

// Serialises the creation of the collector; callers that find it published do not take it.
vorkel::Mutex creation_mutex;

// The collector that the unload could not destroy, because other threads were still running
// and might be inside it.
SimCollector* retired GUARDED_BY(creation_mutex) = nullptr;

// `path` as an absolute path against the working directory of now; as it is when that cannot
// be had.
std::string ResolvedPath(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return path;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

vorkel::collect::Manifest::Settings ManifestSettings(const SimCollectorArgs& args,
                                                     const vorkel::collect::Selection& selection) {
  namespace layout = vorkel::layout;
  vorkel::collect::Manifest::Settings settings;
  settings.data_path = args.data_dir;
  settings.camodel_log_path = args.camodel_log_dir;
  settings.log_level = vorkel_log_level.load(std::memory_order_relaxed);
  settings.section_order = vorkel::collect::IsAutoOrder(std::getenv(layout::kSectionOrderVariable))
                               ? vorkel::collect::kAutoOrderName
                               : vorkel::collect::SectionOrderName(args.section_order);
  for (const char* variable :
       {layout::kLogLevelVariable, layout::kDataPathVariable, layout::kCamodelLogVariable,
        layout::kSectionOrderVariable, layout::kManifestVariable}) {
    if (const char* value = std::getenv(variable)) {
      settings.environment[variable] = value;
    }
  }
  if (selection.active()) {
    if (selection.filter()) {
      settings.kernel_filter = selection.filter()->text();
    }
    if (selection.exclude()) {
      settings.kernel_exclude = selection.exclude()->text();
    }
    settings.launch_skip = selection.skip();
    settings.launch_count = selection.count();
  }
  return settings;
}

// SIGUSR1's collection of everything, which the relay serves before it ends the process. From
// the seal on no call that writes the logs enters the runtime and no other collection runs,
// up to the end.
void CollectEverythingOnSignal(void* context) noexcept {
  SimCollector* const owner = static_cast<SimCollector*>(context);
  try {
    vorkel::collect::Sequencer::Sealed sealed =
        vorkel::collect::Sequencer::Get().Seal(std::chrono::seconds(kSignalWaitSeconds), true);
    if (sealed.quiet) {
      vorkel::collect::CollectionRequest everything;
      everything.trigger = "SIGUSR1";
      everything.all_streams = true;
      sealed.queued.push_back(everything);
      vorkel::collect::AssumeCollectionTurn();  // Seal gave it to this thread
      try {
        owner->RunBatch(sealed.queued, "SIGUSR1");
      } catch (...) {
        owner->ReturnStaged();
        throw;
      }
      owner->ReturnStaged();
    } else {
      VORKEL_WARNING(
          "SIGUSR1: a collection or a synchronisation was still running after %d s; the "
          "process ends without collecting, and the simulator's logs keep what was not "
          "handed out",
          kSignalWaitSeconds);
    }
    owner->FinishManifest("SIGUSR1", sealed.quiet);
  } catch (const std::exception& e) {
    VORKEL_WARNING("Collection on SIGUSR1 failed: %s", e.what());
  } catch (...) {
    VORKEL_WARNING("Collection on SIGUSR1 failed");
  }
}

bool CollectorPresent() noexcept {
  return SimCollector::Existing() != nullptr;
}

// What the relay serves SIGUSR1 with, for `owner`.
vorkel::collect::RelayCalls RelayCallsFor(SimCollector* owner) {
  vorkel::collect::RelayCalls calls;
  calls.collect_everything = CollectEverythingOnSignal;
  calls.context = owner;
  calls.present = CollectorPresent;
  return calls;
}

}  // namespace

SimCollector* SimCollector::get() {
  SimCollector* current = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (current != nullptr) {
    return current;
  }
  vorkel::MutexLock lock(creation_mutex);
  current = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  // A thread that was already inside an entry point when the unload began finds the collector
  // it was using; the entry points never make one after that.
  if (current == nullptr && retired != nullptr) {
    return retired;
  }
  if (current == nullptr) {
    current = new SimCollector();
    __atomic_store_n(&collector, current, __ATOMIC_RELEASE);
  }
  return current;
}

void SimCollector::Unload() {
  vorkel::collect::MarkUnloaded();
  SimCollector* current = nullptr;
  {
    vorkel::MutexLock lock(creation_mutex);
    // Unpublished first, so that a SIGUSR1 arriving from now on ends the process at once.
    current = __atomic_exchange_n(&collector, nullptr, __ATOMIC_ACQ_REL);
    retired = current;
  }
  if (current == nullptr) {
    return;
  }
  vorkel::collect::StopRelay();
  vorkel::collect::ServeLateRequest(RelayCallsFor(current));
  // A collection running on another thread when the process ends is let finish, so that its
  // kernel files are whole and have their manifest records; the collections that calls still
  // writing the logs were to carry out are carried out here, once nothing writes.
  vorkel::collect::Sequencer& sequencer = vorkel::collect::Sequencer::Get();
  const vorkel::collect::Sequencer::Sealed sealed =
      sequencer.Seal(std::chrono::seconds(kUnloadWaitSeconds), false);
  if (!sealed.quiet) {
    VORKEL_WARNING(
        "A synchronisation was still inside the runtime, or a collection still running after "
        "%d s, when the process ended; what was not handed out stays in the simulator's logs, "
        "but for what that collection had already taken out of them, which is lost",
        kUnloadWaitSeconds);
  }
  try {
    if (sealed.quiet) {
      vorkel::collect::AssumeCollectionTurn();  // Seal gave it to this thread
      current->RunBatch(sealed.queued, "unload");
    }
  } catch (const std::exception& e) {
    VORKEL_WARNING("DumpSimulatorLogs failed: %s", e.what());
  } catch (...) {
    VORKEL_WARNING("DumpSimulatorLogs failed");
  }
  try {
    if (sealed.quiet) {
      vorkel::collect::AssumeCollectionTurn();  // Seal gave it to this thread
      current->ReturnStaged();
    }
  } catch (...) {
    // Unstage says what it could not put back; nothing of it may end the process.
  }
  try {
    current->FinishManifest("unload", sealed.quiet);
  } catch (...) {
    // The manifest's last line is lost; the process ends as it would have.
  }
  sequencer.ReleaseSeal();
  // With other threads still running (the application's, or the runtime's), any of them may
  // be inside the collector: it is left to the end of the process rather than destroyed under
  // them.
  if (vorkel::collect::OnlyThreadLeft()) {
    vorkel::MutexLock lock(creation_mutex);
    retired = nullptr;
    delete current;
  }
}

SimCollector::SimCollector() {
  vorkel::collect::WatchForks();
  SetArguments();
  selection_ = vorkel::collect::Selection::FromEnvironment();
  if (selection_.active()) {
    SetSelection(&selection_);
  }
  splitter_ = std::make_unique<vorkel::sections::Splitter>(args_.data_dir, args_.camodel_log_dir,
                                                           args_.shared_default_data_path);
  if (const auto compression = vorkel::sections::CompressionFromEnvironment()) {
    splitter_->Compress(*compression);
  }
  // The logs' content is taken out of them while the writers wait, and split afterwards.
  splitter_->EnableStaging();
  // Taken now when the directory is there, so that the first collector of a directory holds
  // it from its start; otherwise at the first collection that finds it.
  OwnsLogDirectory();
  if (args_.manifest) {
    manifest_ =
        std::make_unique<vorkel::collect::Manifest>(args_.data_dir, args_.shared_default_data_path);
    clock_ = std::make_unique<vorkel::collect::TickClock>();
    manifest_->Run(ManifestSettings(args_, selection_));
  }
  InstallRunner();
  // SIGUSR1 is served only by the collector of a live process: after the unload the handler
  // ends the process at once.
  if (vorkel::collect::CollectorLive()) {
    vorkel::collect::StartRelay(RelayCallsFor(this));
  }
}

SimCollector::~SimCollector() {
  vorkel::collect::StopRelay();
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
  const char* data_path = std::getenv(layout::kDataPathVariable);
  args_.shared_default_data_path = data_path == nullptr || *data_path == '\0';
  args_.data_path = layout::PathSetting(data_path, layout::kDefaultDataPath);
  VORKEL_DEBUG("Data path is set to: %s", args_.data_path.c_str());

  args_.camodel_log_path = layout::PathSettingFromEnvironment(layout::kCamodelLogVariable,
                                                              layout::kDefaultCamodelLogPath);
  VORKEL_DEBUG("Camodel log path is set to: %s", args_.camodel_log_path.c_str());

  // Resolved once, against the working directory of this moment: a program that changes its
  // directory later still collects where it was asked to.
  args_.data_dir = ResolvedPath(args_.data_path);
  args_.camodel_log_dir = ResolvedPath(args_.camodel_log_path);

  // The opt-in settings say nothing when they are not set, so that a bare preload writes
  // exactly the lines it always wrote.
  // The order is the sequencer's, which the entry points may have needed before the collector
  // was made.
  args_.section_order = vorkel::collect::Sequencer::Get().order();
  if (const char* order = std::getenv(layout::kSectionOrderVariable); order != nullptr) {
    if (!vorkel::collect::ParseSectionOrder(order)) {
      VORKEL_WARNING(
          "%s=%s is none of \"stream\", \"launch\" and \"auto\"; sections are handed out in "
          "stream order",
          layout::kSectionOrderVariable, order);
    }
    VORKEL_DEBUG("Section order is set to: %s",
                 vorkel::collect::IsAutoOrder(order)
                     ? vorkel::collect::kAutoOrderName
                     : vorkel::collect::SectionOrderName(args_.section_order));
  }
  if (const char* manifest = std::getenv(layout::kManifestVariable); manifest != nullptr) {
    args_.manifest = std::strcmp(manifest, "1") == 0;
    if (!args_.manifest && std::strcmp(manifest, "0") != 0 && *manifest != '\0') {
      VORKEL_WARNING("%s=%s is neither 1 nor 0; no manifest is written", layout::kManifestVariable,
                     manifest);
    }
    if (args_.manifest) {
      VORKEL_DEBUG("Manifest is written to: %s",
                   vorkel::detail::JoinPath(args_.data_dir, layout::kManifestFileName).c_str());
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
    std::string path = vorkel::utils::detail::WriteBinaryFile(
        binary, args_.data_path, args_.data_dir, args_.shared_default_data_path);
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
