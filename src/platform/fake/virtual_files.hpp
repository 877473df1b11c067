// A mount of pasted files in memory for tests: it records the offers added
// and removed and mounts nothing.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/virtual_files.hpp"

namespace platform::fake {

// A mount in memory: what was added and removed.
struct MemoryMount final : PasteMount {
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> live;
    int added = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Result<std::string> add_offer(std::vector<PasteEntry>, std::shared_ptr<PasteSource>) override {
    std::lock_guard lock(shared->mutex);
    std::string folder = "/run/paste/" + std::to_string(++shared->added);
    shared->live.push_back(folder);
    return folder;
  }
  void remove_offer(const std::string& path) override {
    std::lock_guard lock(shared->mutex);
    std::erase(shared->live, path);
  }
};

}  // namespace platform::fake
