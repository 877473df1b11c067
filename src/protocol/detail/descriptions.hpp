// The description of every record: fields in declared order and options.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "protocol/action.hpp"
#include "protocol/advertisement.hpp"
#include "protocol/body.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "protocol/preferences.hpp"
#include "protocol/release.hpp"
#include "protocol/ui_state.hpp"
#include "protocol/detail/record.hpp"

namespace protocol::detail {

// ------------------------------------------------------------ preferences

template <>
struct Record<Settings> {
  // Each Record gives `expecting`, the name the reader reports when a value has the wrong form,
  // and `fields` as key and member pairs. The field order also fixes positions in the array form,
  // so moving a field changes which element fills it. Settings keeps the default options.
  static constexpr std::string_view expecting = "struct Settings";
  static constexpr auto fields = std::tuple{
      field("start_with_windows", &Settings::start_with_windows), field("keep_in_tray", &Settings::keep_in_tray),
      field("reconnect", &Settings::reconnect), field("notifications", &Settings::notifications)};
  static constexpr RecordOptions options{};
};

template <>
struct Record<InputPreferences> {
  static constexpr std::string_view expecting = "struct InputPreferences";
  static constexpr auto fields =
      std::tuple{field("enabled", &InputPreferences::enabled), field("target", &InputPreferences::target),
                 field("side", &InputPreferences::side), field("feel", &InputPreferences::feel)};
  // InputPreferences and EffectsPreferences are the only records in this file with defaults set.
  static constexpr RecordOptions options{.defaults = true};
};

template <>
struct EnumNames<EffectStyle> {
  // These four strings are the names by which EffectStyle values are matched. The two effect
  // enumerations share object_form true and NestedOnly.
  static constexpr std::array<std::string_view, 4> names{"off", "portal", "ripple", "particle_jump"};
  static constexpr bool object_form = true;
  static constexpr EmptyUnit empty_unit = EmptyUnit::NestedOnly;
};

template <>
struct EnumNames<EffectIntensity> {
  static constexpr std::array<std::string_view, 3> names{"subtle", "standard", "vivid"};
  static constexpr bool object_form = true;
  static constexpr EmptyUnit empty_unit = EmptyUnit::NestedOnly;
};

// Of the three keys, style and intensity are read through the two name tables just above, and
// follow_system is a plain flag.
template <>
struct Record<EffectsPreferences> {
  static constexpr std::string_view expecting = "struct EffectsPreferences";
  static constexpr auto fields =
      std::tuple{field("style", &EffectsPreferences::style), field("intensity", &EffectsPreferences::intensity),
                 field("follow_system", &EffectsPreferences::follow_system)};
  static constexpr RecordOptions options{.defaults = true};
};

// ------------------------------------------------------------ UI state

template <>
struct EnumNames<DeviceState> {
  // There are seven names. DeviceState is the only enumeration here with object_form false.
  static constexpr std::array<std::string_view, 7> names{"discovered", "pairing",  "trusted", "connecting",
                                                         "connected",  "offline", "blocked"};
  static constexpr bool object_form = false;
  static constexpr EmptyUnit empty_unit = EmptyUnit::Never;
};

template <>
struct Record<DeviceView> {
  static constexpr std::string_view expecting = "struct DeviceView";
  // The eight keys are listed in order, which also fixes the array form: id is element 0 and
  // input_capable is element 7.
  static constexpr auto fields = std::tuple{
      field("id", &DeviceView::id),         field("name", &DeviceView::name),
      field("state", &DeviceView::state),   field("trusted", &DeviceView::trusted),
      field("pairing_code", &DeviceView::pairing_code), field("approved", &DeviceView::approved),
      field("generation", &DeviceView::generation),     field("input_capable", &DeviceView::input_capable)};
  static constexpr RecordOptions options{};
};

template <>
struct Record<UiState> {
  static constexpr std::string_view expecting = "struct UiState";
  // The sixteen keys run from revision, element 0 in the array form, to system_language, element
  // 15. The record keeps the default options, as DeviceView and Settings do.
  static constexpr auto fields = std::tuple{
      field("revision", &UiState::revision),
      field("phase", &UiState::phase),
      field("platform", &UiState::platform),
      field("local_name", &UiState::local_name),
      field("local_addresses", &UiState::local_addresses),
      field("enabled", &UiState::enabled),
      field("input", &UiState::input),
      field("effects", &UiState::effects),
      field("devices", &UiState::devices),
      field("notice", &UiState::notice),
      field("sent", &UiState::sent),
      field("received", &UiState::received),
      field("file_status", &UiState::file_status),
      field("settings", &UiState::settings),
      field("language", &UiState::language),
      field("system_language", &UiState::system_language)};
  static constexpr RecordOptions options{};
};

// ------------------------------------------------------------ manifest

template <>
struct EnumNames<EntryKind> {
  // EntryKind has two names, "file" and "directory", with object_form true and empty_unit Never.
  static constexpr std::array<std::string_view, 2> names{"file", "directory"};
  static constexpr bool object_form = true;
  static constexpr EmptyUnit empty_unit = EmptyUnit::Never;
};

template <>
struct Record<Entry> {
  static constexpr std::string_view expecting = "struct Entry";
  // The kind key is read through the EntryKind names just above, so only "file" or "directory"
  // matches.
  static constexpr auto fields = std::tuple{field("relative_path", &Entry::relative_path), field("kind", &Entry::kind),
                                            field("size", &Entry::size), field("sha256", &Entry::sha256)};
  static constexpr RecordOptions options{};
};

template <>
struct Record<Manifest> {
  static constexpr std::string_view expecting = "struct Manifest";
  // The seven keys are listed with transfer_id first, which makes it element 0 in the array form.
  static constexpr auto fields = std::tuple{
      field("transfer_id", &Manifest::transfer_id), field("event_id", &Manifest::event_id),
      field("source_device", &Manifest::source_device), field("top_level", &Manifest::top_level),
      field("entries", &Manifest::entries), field("file_count", &Manifest::file_count),
      field("total_bytes", &Manifest::total_bytes)};
  static constexpr RecordOptions options{};
};

// ------------------------------------------------------------ discovery, release

template <>
struct Record<Advertisement> {
  static constexpr std::string_view expecting = "struct Advertisement";
  // An advertisement may arrive as a five-element array because it has five fields; in order they
  // are type, protocol, device_id, device_name and port.
  static constexpr auto fields = std::tuple{
      field("type", &Advertisement::type), field("protocol", &Advertisement::protocol),
      field("device_id", &Advertisement::device_id), field("device_name", &Advertisement::device_name),
      field("port", &Advertisement::port)};
  static constexpr RecordOptions options{};
};

template <>
struct Record<Release> {
  static constexpr std::string_view expecting = "struct Release";
  static constexpr auto fields = std::tuple{field("version", &Release::version),
                                            field("published", &Release::published),
                                            field("download_url", &Release::download_url)};
  // Release is the only record here with skip_unknown set.
  static constexpr RecordOptions options{.skip_unknown = true};
};

template <>
struct Record<UpdateCheck> {
  static constexpr std::string_view expecting = "struct UpdateCheck";
  static constexpr auto fields =
      std::tuple{field("message", &UpdateCheck::message), field("available", &UpdateCheck::available)};
  static constexpr RecordOptions options{};
};

// ------------------------------------------------------------ envelope and bodies

// The envelope's own keys; the body's `type` and `payload` stand beside them.
template <>
struct Record<Envelope> {
  static constexpr std::string_view expecting = "struct Envelope";
  static constexpr auto fields =
      std::tuple{field("protocol", &Envelope::protocol), field("id", &Envelope::id),
                 field("source_device", &Envelope::source_device), field("timestamp", &Envelope::timestamp)};
  // array_form is false here, as it is for every Body record, while the action records keep the
  // default options.
  static constexpr RecordOptions options{.array_form = false};
};

// The body's tag, read like a name-written enumeration.
enum class BodyTag : std::uint8_t {};
// BodyTag has no enumerators; it exists so that the body's tag can use the EnumNames lookup. Its
// names follow Body::Variant index for index: position 15 is "file.offer", and Body::FileOffer is
// alternative 15. Only the count is checked, in body.cpp.
template <>
struct EnumNames<BodyTag> {
  static constexpr std::array<std::string_view, 21> names{
      "device.hello",  "pair.approve", "pair.deny",          "pair.ready",  "device.ping", "device.pong",
      "clipboard.text", "clipboard.ack", "input.begin",      "input.move",  "input.mouse_button",
      "input.wheel",   "input.key",    "input.return",       "input.pause", "file.offer",  "file.accept",
      "file.reject",   "file.cancel",  "file.complete",      "file.error"};
  static constexpr bool object_form = true;
  // Always for empty_unit; no other name table in this file uses that setting.
  static constexpr EmptyUnit empty_unit = EmptyUnit::Always;
};

// Builds the Record for a body with no fields: an empty field tuple, and an expecting text made by
// stringizing, so WF_UNIT_BODY(Ping) gives "unit variant Body::Ping".
#define WF_UNIT_BODY(V)                                                         \
  template <>                                                                   \
  struct Record<Body::V> {                                                      \
    static constexpr std::string_view expecting = "unit variant Body::" #V;     \
    static constexpr std::tuple<> fields{};                                     \
    static constexpr RecordOptions options{.array_form = false};                \
  };
// These are the seven bodies without fields. The fourteen others follow through WF_BODY, where B
// names the variant inside its field list, so the two lists together cover all 21 alternatives.
WF_UNIT_BODY(Approve)
WF_UNIT_BODY(Deny)
WF_UNIT_BODY(Ready)
WF_UNIT_BODY(Ping)
WF_UNIT_BODY(Pong)
WF_UNIT_BODY(InputReturn)
WF_UNIT_BODY(InputPause)
#undef WF_UNIT_BODY

#define WF_BODY(V, ...)                                                          \
  template <>                                                                    \
  struct Record<Body::V> {                                                       \
    using B = Body::V;                                                           \
    static constexpr std::string_view expecting = "struct variant Body::" #V;    \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                      \
    static constexpr RecordOptions options{.array_form = false};                 \
  };
WF_BODY(Hello, field("device_name", &B::device_name), field("app_version", &B::app_version))
WF_BODY(Clipboard, field("event_id", &B::event_id), field("content", &B::content), field("hash", &B::hash))
WF_BODY(Ack, field("event_id", &B::event_id))
WF_BODY(InputBegin, field("side", &B::side), field("x", &B::x), field("y", &B::y))
WF_BODY(InputMove, field("dx", &B::dx), field("dy", &B::dy))
WF_BODY(InputMouseButton, field("button", &B::button), field("down", &B::down))
WF_BODY(InputWheel, field("vertical", &B::vertical), field("horizontal", &B::horizontal))
WF_BODY(InputKey, field("scan", &B::scan), field("extended", &B::extended), field("down", &B::down))
WF_BODY(FileOffer, field("event_id", &B::event_id), field("transfer_id", &B::transfer_id), field("token", &B::token),
        field("port", &B::port), field("file_count", &B::file_count), field("total_bytes", &B::total_bytes))
WF_BODY(FileAccept, field("transfer_id", &B::transfer_id))
WF_BODY(FileReject, field("transfer_id", &B::transfer_id))
WF_BODY(FileCancel, field("transfer_id", &B::transfer_id))
WF_BODY(FileComplete, field("transfer_id", &B::transfer_id))
WF_BODY(FileError, field("transfer_id", &B::transfer_id))
#undef WF_BODY

// ------------------------------------------------------------ actions

inline constexpr std::array<std::string_view, 12> kActionTags{
    "connect_address", "connect", "approve", "deny",    "disconnect", "forget",
    "block",           "sync",    "input",   "effects", "settings",   "language"};

// Action records keep the default options, unlike the bodies and the envelope, which set
// array_form to false. kActionTags above must list its names in Action::Variant order, because
// action.cpp uses a name's position as the variant index; the static_assert there compares only
// the counts.
#define WF_ACTION(V, ...)                                                        \
  template <>                                                                    \
  struct Record<Action::V> {                                                     \
    using A = Action::V;                                                         \
    static constexpr std::string_view expecting = "struct variant Action::" #V;  \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                      \
    static constexpr RecordOptions options{};                                    \
  };
// Each alternative lists its fields in declared order. The Effects and Settings actions each hold
// a whole record, described by Record<EffectsPreferences> and Record<Settings> above.
WF_ACTION(ConnectAddress, field("address", &A::address))
WF_ACTION(Connect, field("id", &A::id))
WF_ACTION(Approve, field("id", &A::id), field("generation", &A::generation), field("code", &A::code))
WF_ACTION(Deny, field("id", &A::id), field("generation", &A::generation))
WF_ACTION(Disconnect, field("id", &A::id))
WF_ACTION(Forget, field("id", &A::id))
WF_ACTION(Block, field("id", &A::id))
WF_ACTION(Sync, field("enabled", &A::enabled))
WF_ACTION(Input, field("enabled", &A::enabled), field("id", &A::id), field("side", &A::side), field("feel", &A::feel))
WF_ACTION(Effects, field("preferences", &A::preferences))
WF_ACTION(Settings, field("settings", &A::settings))
WF_ACTION(Language, field("language", &A::language))
#undef WF_ACTION

}  // namespace protocol::detail
