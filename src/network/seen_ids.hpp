// A bounded window of recently seen message ids (oldest dropped first), used
// against replays. Owned by one task or thread; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace network::session {

inline constexpr std::size_t SEEN_ID_WINDOW = 1024;

class SeenMessageIds {
 public:
  // An empty window whose hash key is drawn at random.
  SeenMessageIds();

  // True when `id` was not held (it is now); false when it was (nothing changes).
  bool insert(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const noexcept { return order_.size(); }

 public:
  struct KeyedHash {
    std::uint64_t key0, key1;
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

 private:
  std::unordered_set<std::string, KeyedHash, Equal> set_;
  std::deque<std::string> order_;
};

}  // namespace network::session
