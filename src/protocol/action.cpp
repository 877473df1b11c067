/*
 * Reads a page action from a parsed JSON value in one of two forms: an object whose "type" member
 * names the variant beside its fields, or an array whose first element is that name. The name's
 * position in kActionTags picks the variant and, from a table built at compile time, the function
 * that reads its content. Each reading error is thrown as a JsonError and becomes the result's
 * message.
 */
#include "protocol/action.hpp"

#include <nlohmann/json.hpp>

#include "protocol/detail/descriptions.hpp"
#include "protocol/detail/json_value.hpp"

namespace protocol {

namespace detail {
namespace {

// Returns the tag's position in kActionTags, which is also the Action::Variant index. A value that
// is not a string, or a name that is not in the list, ends the read with an error naming what was
// accepted.
std::size_t read_action_tag(JsonValueSource& s) {
  if (s.peek() != Kind::String) throw_error(invalid_type(s.unexpected(), "variant identifier"));
  std::string tag;
  s.read_string(tag);
  for (std::size_t i = 0; i < kActionTags.size(); ++i)
    if (kActionTags[i] == tag) return i;
  throw_error(unknown_variant(tag, kActionTags));
}

// The variant with index I, its content read from the members set aside (an
// object form) or from the array's remaining elements.
template <std::size_t I>
Action make_action(JsonValueSource& s, bool members) {
  using V = std::variant_alternative_t<I, Action::Variant>;
  V v{};
  if (members) read_members(s, v);
  else read_elements(s, v, 1, Record<V>::expecting);
  return Action{std::move(v)};
}

// There is one make_action instance per alternative, so kActionMakers[i] reads alternative i. A
// tag maps to the right variant only while kActionTags lists its names in Action::Variant order.
// The static_assert below compares only the counts.
template <std::size_t... I>
constexpr auto action_makers(std::index_sequence<I...>) {
  return std::array<Action (*)(JsonValueSource&, bool), sizeof...(I)>{&make_action<I>...};
}
constexpr auto kActionMakers = action_makers(std::make_index_sequence<std::variant_size_v<Action::Variant>>{});
static_assert(kActionTags.size() == std::variant_size_v<Action::Variant>);

}  // namespace
}  // namespace detail

std::string_view Action::tag() const noexcept { return detail::kActionTags[value.index()]; }

ReadResult<Action> deserialize_action(const nlohmann::json& value) {
  using namespace detail;
  try {
    JsonValueSource s(value);
    Kind k = s.peek();
    // Object form: members other than "type" are kept as they are met, and the tag is read when
    // "type" comes up. For {"type":"sync","enabled":true}, "enabled" comes first in byte order and
    // is kept; then "sync" gives index 7, and maker 7 reads Sync from the kept member.
    if (k == Kind::Object) {
      s.begin_object();
      std::vector<JsonValueSource::Member> rest;
      std::optional<std::size_t> tag;
      std::string_view key;
      while (s.next_key(key)) {
        if (key == "type") tag = read_action_tag(s);
        else rest.emplace_back(key, s.current());
      }
      if (!tag) throw_error(missing_field("type"));
      s.begin_members(std::move(rest));
      return kActionMakers[*tag](s, true);
    }
    // Array form: an empty array has no tag and is reported as a missing "type". For ["sync",
    // true], the first element gives index 7, and the Sync content comes from the elements after
    // it.
    if (k == Kind::Array) {
      s.begin_array();
      if (!s.next_element()) throw_error(missing_field("type"));
      std::size_t tag = read_action_tag(s);
      return kActionMakers[tag](s, false);
    }
    throw_error(invalid_type(s.unexpected(), "internally tagged enum Action"));
  } catch (JsonError& e) {
    return std::unexpected(std::move(e.message));
  }
}

std::string action_argument_error(std::string_view detail) {
  return "invalid args `action` for command `sorn_action`: " + std::string(detail);
}

ReadResult<Action> read_action_argument(const nlohmann::json* action) {
  if (action == nullptr) return std::unexpected(action_argument_error(ACTION_ARGUMENT_MISSING));
  auto read = deserialize_action(*action);
  if (!read) return std::unexpected(action_argument_error(read.error()));
  return read;
}

}  // namespace protocol
