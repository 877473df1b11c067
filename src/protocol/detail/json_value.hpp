// The reading interface of TextReader over a value already parsed by
// nlohmann::json, whose objects are visited in ascending byte order of key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/detail/json_text.hpp"

namespace protocol::detail {

class JsonValueSource {
 public:
  static constexpr bool kNested = true;
  using Member = std::pair<std::string_view, const nlohmann::json*>;

  explicit JsonValueSource(const nlohmann::json& value) : current_(&value) {}

  Kind peek();
  void read_null() {}
  bool read_bool() { return current_->get<bool>(); }
  Number read_number();
  void read_string(std::string& out) { out = current_->get_ref<const std::string&>(); }

  void begin_object();
  // Reads the given members as if they were an object's.
  void begin_members(std::vector<Member> members);
  bool next_key(std::string_view& key);
  void begin_array();
  bool next_element();
  std::size_t count_array_total();

  void skip_value() {}
  // The value at the cursor.
  const nlohmann::json* current() const { return current_; }
  std::string unexpected();

 private:
  struct Frame {
    std::vector<Member> members;      // object form
    const nlohmann::json* array = nullptr;  // array form
    std::size_t next = 0;
    std::size_t size = 0;
  };
  const nlohmann::json* current_;
  std::vector<Frame> frames_;
};

}  // namespace protocol::detail
