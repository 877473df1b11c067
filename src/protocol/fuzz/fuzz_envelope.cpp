// The envelope reader: whatever it accepts is well-formed JSON, writes back
// to a text that reads as the same envelope, and survives the acceptance check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = protocol::deserialize_envelope(text);
  if (!envelope) return 0;
  protocol::fuzz::require_json(text);
  runtime::SecureChars out;
  protocol::serialize_envelope(*envelope, out);
  if (out.size() != protocol::serialized_envelope_size(*envelope)) std::abort();
  auto again = protocol::deserialize_envelope(runtime::as_string_view(out));
  if (!again || !(*again == *envelope)) std::abort();
  (void)protocol::validate_envelope(*envelope, envelope->source_device);
  return 0;
}
