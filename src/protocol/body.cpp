/*
 * Looks up wire tags by variant index in the BodyTag name table; an index past the table gives an
 * empty view. A static_assert keeps the table's length equal to BODY_VARIANT_COUNT.
 */
#include "protocol/body.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

std::string_view body_tag(std::size_t index) noexcept {
  const auto& names = detail::EnumNames<detail::BodyTag>::names;
  return index < names.size() ? names[index] : std::string_view();
}

std::string_view Body::tag() const noexcept { return body_tag(value.index()); }

static_assert(detail::EnumNames<detail::BodyTag>::names.size() == BODY_VARIANT_COUNT);

}  // namespace protocol
