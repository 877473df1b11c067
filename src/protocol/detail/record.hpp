// The one engine that reads and writes every record, driven by a short
// description of each record: its fields in declared order (each field's rule
// follows from its member type) and a few options.
#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/detail/json_text.hpp"
#include "protocol/detail/messages.hpp"

namespace protocol::detail {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

struct RecordOptions {
  // Missing keys and the missing tail of a short array take the record's
  // default (its default-constructed value) instead of failing.
  bool defaults = false;
  // Unknown keys are skipped with their values instead of refused.
  bool skip_unknown = false;
  // The values may also be given as an array in declared order.
  bool array_form = true;
};

// Specialised once per record with:
//   static constexpr std::string_view expecting;  // "struct Settings"
//   static constexpr auto fields = std::tuple{field("name", &T::name), ...};
//   static constexpr RecordOptions options;
template <class T>
struct Record;

// Specialised once per enumeration written by name with:
//   static constexpr std::array<std::string_view, N> names;  // by value
//   static constexpr bool object_form;  // also {"name": null}
//   static constexpr EmptyUnit empty_unit;  // whether {"name": {}} counts too
enum class EmptyUnit { Never, NestedOnly, Always };
template <class E>
struct EnumNames;

template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class E>
concept IsNamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else return "i64";
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<T>::fields);
}
template <class T>
inline constexpr auto kFieldNames = field_names<T>();

template <class E>
std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

template <class W, class T>
void write_value(W& w, const T& value);

// The record's members without the braces; `first` says whether a member
// has been written before them.
template <class W, class T>
void write_fields(W& w, const T& value, bool first = true) {
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name, first), write_value(w, value.*(f.member)), first = false), ...);
      },
      Record<T>::fields);
}

template <class W, class T>
void write_record(W& w, const T& value) {
  w.raw('{');
  write_fields(w, value);
  w.raw('}');
}

template <class W, class T>
void write_value(W& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) w.string(*value);
    else w.null();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.i64(value);
  } else if constexpr (IsNamedEnum<T>) {
    w.string(enum_name(value));
  } else if constexpr (IsVector<T>::value) {
    w.raw('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) w.raw(',');
      first = false;
      write_value(w, e);
    }
    w.raw(']');
  } else {
    static_assert(IsRecord<T>, "no JSON rule for this member type");
    write_record(w, value);
  }
}

// ---------------------------------------------------------------- reading

template <class Src, class T>
void read_value(Src& s, T& out);

template <class Src, class E>
void read_enum(Src& s, E& out) {
  const auto& names = EnumNames<E>::names;
  auto take_name = [&](std::string_view name) {
    auto v = enum_from_name<E>(name);
    if (!v) throw_error(unknown_variant(name, names));
    out = *v;
  };
  Kind k = s.peek();
  if (k == Kind::String) {
    std::string name;
    s.read_string(name);
    take_name(name);
    return;
  }
  if (k != Kind::Object || !EnumNames<E>::object_form) throw_error(invalid_type(s.unexpected(), "string or map"));
  s.begin_object();
  std::string_view key;
  if (!s.next_key(key)) throw_error(std::string(kMapWithSingleKey));
  take_name(key);
  Kind vk = s.peek();
  bool unit = vk == Kind::Null;
  if (vk == Kind::Null) s.read_null();
  constexpr EmptyUnit empty = EnumNames<E>::empty_unit;
  if (!unit && vk == Kind::Object &&
      (empty == EmptyUnit::Always || (empty == EmptyUnit::NestedOnly && Src::kNested))) {
    s.begin_object();
    std::string_view inner;
    if (!s.next_key(inner)) unit = true;
    else throw_error(invalid_type(kUnexpectedMap, "unit"));
  }
  if (!unit) throw_error(invalid_type(s.unexpected(), "unit"));
  if (s.next_key(key)) throw_error(std::string(kMapWithSingleKey));
}

// Reads the value at the cursor into field `index` of `out`.
template <class Src, class T, std::size_t... I>
void read_field_at(Src& s, T& out, std::size_t index, std::index_sequence<I...>) {
  (void)((index == I ? (read_value(s, out.*(std::get<I>(Record<T>::fields).member)), true) : false) || ...);
}

template <class T, class M>
M out_type(const Field<T, M>&);

template <class T>
constexpr auto optional_flags() {
  return std::apply(
      [](const auto&... f) {
        return std::array<bool, sizeof...(f)>{
            std::is_same_v<decltype(out_type(f)), std::optional<std::string>>...};
      },
      Record<T>::fields);
}

template <class T>
int find_field(std::string_view key) {
  const auto& names = kFieldNames<T>;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

struct NoHook {
  template <class Src, class T>
  bool operator()(std::string_view, Src&, T&) const {
    return false;
  }
};

// The members of an object already begun; `hook` may take keys the record
// does not declare.
template <class T, class Src, class Hook = NoHook>
void read_members(Src& s, T& out, Hook&& hook = {}) {
  constexpr std::size_t N = field_count<T>();
  constexpr auto optional = optional_flags<T>();
  std::array<bool, N> seen{};
  std::string_view key;
  while (s.next_key(key)) {
    int idx = find_field<T>(key);
    if (idx < 0) {
      if (hook(key, s, out)) continue;
      if (Record<T>::options.skip_unknown) {
        s.skip_value();
        continue;
      }
      throw_error(unknown_field(key, kFieldNames<T>));
    }
    auto i = static_cast<std::size_t>(idx);
    if (seen[i]) throw_error(duplicate_field(kFieldNames<T>[i]));
    seen[i] = true;
    read_field_at(s, out, i, std::make_index_sequence<N>{});
  }
  if (!Record<T>::options.defaults) {
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && !optional[i]) throw_error(missing_field(kFieldNames<T>[i]));
  }
}

// The elements of an array already begun, after `base` elements that are not
// the record's; `expecting` names the record in the short-array message.
template <class T, class Src>
void read_elements(Src& s, T& out, std::size_t base, std::string_view expecting) {
  constexpr std::size_t N = field_count<T>();
  for (std::size_t i = 0; i < N; ++i) {
    if (!s.next_element()) {
      if (Record<T>::options.defaults) return;
      throw_error(invalid_length(i, with_elements(expecting, N)));
    }
    read_field_at(s, out, i, std::make_index_sequence<N>{});
  }
  if (s.next_element()) {
    std::size_t total = s.count_array_total();
    throw_error(invalid_length(total - base, elements_in_sequence(N)));
  }
}

template <class T, class Src, class Hook = NoHook>
void read_record(Src& s, T& out, Hook&& hook = {}) {
  Kind k = s.peek();
  if (k == Kind::Object) {
    s.begin_object();
    read_members(s, out, hook);
  } else if (k == Kind::Array && Record<T>::options.array_form) {
    s.begin_array();
    read_elements(s, out, 0, Record<T>::expecting);
  } else {
    throw_error(invalid_type(s.unexpected(), Record<T>::expecting));
  }
}

template <class Src, class T>
void read_value(Src& s, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (s.peek() != Kind::Bool) throw_error(invalid_type(s.unexpected(), "a boolean"));
    out = s.read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (s.peek() != Kind::String) throw_error(invalid_type(s.unexpected(), "a string"));
    s.read_string(out);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    Kind k = s.peek();
    if (k == Kind::Null) {
      s.read_null();
      out.reset();
    } else if (k == Kind::String) {
      out.emplace();
      s.read_string(*out);
    } else {
      throw_error(invalid_type(s.unexpected(), "a string"));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (s.peek() != Kind::Number) throw_error(invalid_type(s.unexpected(), integer_name<T>()));
    Number n = s.read_number();
    if (!n.integer || !n.fits) throw_error(invalid_type(describe_number(n), integer_name<T>()));
    bool in_range;
    if (n.negative && n.magnitude != 0) {
      if constexpr (std::is_signed_v<T>) {
        in_range = n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      } else {
        in_range = false;
      }
    } else {
      in_range = n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    if (!in_range) throw_error(invalid_value(describe_number(n), integer_name<T>()));
    if (n.negative && n.magnitude != 0) {
      out = static_cast<T>(static_cast<std::int64_t>(0 - n.magnitude));
    } else {
      out = static_cast<T>(n.magnitude);
    }
  } else if constexpr (IsNamedEnum<T>) {
    read_enum(s, out);
  } else if constexpr (IsVector<T>::value) {
    if (s.peek() != Kind::Array) throw_error(invalid_type(s.unexpected(), "a sequence"));
    s.begin_array();
    out.clear();
    while (s.next_element()) {
      out.emplace_back();
      read_value(s, out.back());
    }
  } else {
    static_assert(IsRecord<T>, "no JSON rule for this member type");
    read_record(s, out);
  }
}

// Reads a whole text as one record; only white space may follow it.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  try {
    TextReader reader(text);
    T out{};
    read_record(reader, out);
    reader.finish();
    return out;
  } catch (JsonError& e) {
    return std::unexpected(std::move(e.message));
  }
}

}  // namespace protocol::detail
