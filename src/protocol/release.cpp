/*
 * Reads the downloaded release document and writes the update-check outcome, both through the
 * shared record reader and writer.
 */
#include "protocol/release.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

ReadResult<Release> deserialize_release(std::string_view bytes) { return detail::read_text<Release>(bytes); }

void serialize_update_check(const UpdateCheck& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}

}  // namespace protocol
