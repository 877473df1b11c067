// The action reader over any value nlohmann parses: a record or a message,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "protocol/action.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto action = protocol::deserialize_action(value);
  if (!action && action.error().empty()) std::abort();
  return 0;
}
