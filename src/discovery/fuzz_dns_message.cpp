// libFuzzer target for the DNS message reader: whatever it accepts must write
// back and read again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discovery::dns;
  auto message = parse_message(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  auto bytes = serialize_message(*message);
  if (!bytes) return 0;  // names that only fit compressed can outgrow the bound
  auto again = parse_message(*bytes);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
