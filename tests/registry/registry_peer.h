// Test access to a registry the test builds itself: the registry's state is protected, and a
// derived class is the one way in that adds nothing to the library's exports.
#ifndef VORKEL_TESTS_REGISTRY_REGISTRY_PEER_H_
#define VORKEL_TESTS_REGISTRY_REGISTRY_PEER_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collector.h"

class RegistryPeer : public Collector {
 public:
  void SetCounter(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    launch_counter_ = value;
  }
  uint32_t Counter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launch_counter_;
  }
  void SetHandleNames(const void* handle, std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    kernel_handle_name_map_[handle] = std::move(names);
  }
  std::map<const void*, std::vector<std::string>> HandleNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kernel_handle_name_map_;
  }
  std::map<const void*, std::string> StubNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kernel_stub_name_map_;
  }
  // The unique names recorded on each stream, in launch order.
  std::map<rtStream_t, std::vector<std::string>> Launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<rtStream_t, std::vector<std::string>> launches;
    for (const auto& [stream, record] : stream_launch_map_) {
      for (const auto& launch : record) {
        launches[stream].push_back(launch.first);
      }
    }
    return launches;
  }
};

#endif  // VORKEL_TESTS_REGISTRY_REGISTRY_PEER_H_
