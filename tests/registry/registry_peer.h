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
  void SetHandleNames(const void* handle, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = kernel_handle_name_map_[handle];
    list.clear();
    for (const std::string& name : names) {
      list.push_back(&*kernel_names_.insert(name).first);
    }
  }
  std::map<const void*, std::vector<std::string>> HandleNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<const void*, std::vector<std::string>> names;
    for (const auto& [handle, list] : kernel_handle_name_map_) {
      for (const std::string* name : list) {
        names[handle].push_back(*name);
      }
    }
    return names;
  }
  std::map<const void*, std::string> StubNames() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<const void*, std::string> names;
    for (const auto& [stub, name] : kernel_stub_name_map_) {
      names[stub] = *name;
    }
    return names;
  }
  // The unique names recorded on each stream, in launch order.
  std::map<rtStream_t, std::vector<std::string>> Launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<rtStream_t, std::vector<std::string>> launches;
    for (const auto& [stream, record] : stream_launch_map_) {
      for (const auto& launch : record) {
        launches[stream].push_back(launch.UniqueName());
      }
    }
    return launches;
  }
};

#endif  // VORKEL_TESTS_REGISTRY_REGISTRY_PEER_H_
