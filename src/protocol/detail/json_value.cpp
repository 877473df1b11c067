/*
 * Serves TextReader's reading interface from an nlohmann::json tree by moving current_ between
 * nodes instead of parsing text. Object frames hold a snapshot of key views and node pointers,
 * while array frames hold the array's address and its size. next_key and next_element point
 * current_ at the next node and pop the frame once it is exhausted. Every key and pointer refers
 * into the tree, so the tree must outlive the source.
 */
#include "protocol/detail/json_value.hpp"

#include "protocol/detail/messages.hpp"

namespace protocol::detail {

Kind JsonValueSource::peek() {
  using T = nlohmann::json::value_t;
  switch (current_->type()) {
    case T::null: return Kind::Null;
    case T::boolean: return Kind::Bool;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return Kind::Number;
    case T::string: return Kind::String;
    case T::array: return Kind::Array;
    case T::object: return Kind::Object;
    default: break;
  }
  // Node types that have no Kind, such as binary values, end up here.
  throw_error("invalid type: byte array");
}

// Stored integers are 64-bit, so both integer branches set fits and describe_number names them
// exactly. A float leaves integer false and carries its double in value.
Number JsonValueSource::read_number() {
  Number n;
  const auto& v = *current_;
  if (v.is_number_unsigned()) {
    n.integer = n.fits = true;
    n.magnitude = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    n.integer = n.fits = true;
    std::int64_t i = v.get<std::int64_t>();
    n.negative = i < 0;
    // The negation is done in unsigned arithmetic, so the int64 minimum yields a magnitude of 2^63
    // without signed overflow.
    n.magnitude = n.negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i)
                             : static_cast<std::uint64_t>(i);
  } else {
    n.value = v.get<double>();
    n.negative = n.value < 0;
  }
  return n;
}

void JsonValueSource::begin_object() {
  Frame f;
  f.members.reserve(current_->size());
  for (auto it = current_->begin(); it != current_->end(); ++it) {
    f.members.emplace_back(std::string_view(it.key()), &it.value());
  }
  f.size = f.members.size();
  frames_.push_back(std::move(f));
}

void JsonValueSource::begin_members(std::vector<Member> members) {
  Frame f;
  f.members = std::move(members);
  f.size = f.members.size();
  frames_.push_back(std::move(f));
}

bool JsonValueSource::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  if (f.next == f.size) {
    frames_.pop_back();
    return false;
  }
  key = f.members[f.next].first;
  current_ = f.members[f.next].second;
  ++f.next;
  return true;
}

void JsonValueSource::begin_array() {
  Frame f;
  f.array = current_;
  f.size = current_->size();
  frames_.push_back(std::move(f));
}

bool JsonValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.next == f.size) {
    frames_.pop_back();
    return false;
  }
  current_ = &(*f.array)[f.next];
  ++f.next;
  return true;
}

// The array's size is known at once, so the frame is dropped without stepping through the
// remaining elements.
std::size_t JsonValueSource::count_array_total() {
  std::size_t n = frames_.back().size;
  frames_.pop_back();
  return n;
}

std::string JsonValueSource::unexpected() {
  switch (peek()) {
    case Kind::Null: return std::string(kUnexpectedNull);
    case Kind::Bool: return unexpected_bool(current_->get<bool>());
    case Kind::Number: return describe_number(read_number());
    case Kind::String: return unexpected_string(current_->get_ref<const std::string&>());
    case Kind::Array: return std::string(kUnexpectedSequence);
    case Kind::Object: return std::string(kUnexpectedMap);
  }
  return std::string(kUnexpectedNull);
}

}  // namespace protocol::detail
