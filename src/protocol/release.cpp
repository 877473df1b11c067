#include "protocol/release.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

ReadResult<Release> deserialize_release(std::string_view bytes) { return detail::read_text<Release>(bytes); }

}  // namespace protocol
