/*
 * Writes an Advertisement as compact JSON and reads it back, both driven by Record<Advertisement>
 * in the shared descriptions.
 */
#include "protocol/advertisement.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

void serialize_advertisement(const Advertisement& advertisement, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, advertisement);
}

ReadResult<Advertisement> deserialize_advertisement(std::string_view bytes) {
  return detail::read_text<Advertisement>(bytes);
}

}  // namespace protocol
