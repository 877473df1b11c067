// The action reader over any value nlohmann parses: a record or a message,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto action = protocol::fuzz::read_action_text(data, size);
  if (action && !*action && (*action).error().empty()) std::abort();
  return 0;
}
