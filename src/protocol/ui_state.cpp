/*
 * Names device states and appends the interface's records as JSON through the shared writer. A
 * device state is written as a single value rather than as a record.
 */
#include "protocol/ui_state.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

// Indexes the shared name table, and a value past its end yields an empty view.
std::string_view device_state_name(DeviceState state) noexcept {
  const auto& names = detail::EnumNames<DeviceState>::names;
  auto i = static_cast<std::size_t>(state);
  return i < names.size() ? names[i] : std::string_view();
}

void serialize_ui_state(const UiState& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}
void serialize_device_view(const DeviceView& value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, value);
}
void serialize_device_state(DeviceState value, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_value(w, value);
}

}  // namespace protocol
