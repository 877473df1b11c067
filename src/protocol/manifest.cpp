#include "protocol/manifest.hpp"

#include "protocol/detail/descriptions.hpp"

namespace protocol {

std::string_view entry_kind_name(EntryKind kind) noexcept {
  return kind == EntryKind::Directory ? "directory" : "file";
}

std::string serialize_manifest(const Manifest& manifest) {
  std::string out;
  serialize_manifest(manifest, out);
  return out;
}

void serialize_manifest(const Manifest& manifest, std::string& out) {
  // A manifest's text can reach tens of MiB: measure it first and grow the
  // buffer once, rather than copying it at every doubling.
  detail::SizeCounter size;
  detail::JsonWriter counter(size);
  detail::write_record(counter, manifest);
  out.reserve(out.size() + size.size);
  detail::JsonWriter w(out);
  detail::write_record(w, manifest);
}

ReadResult<Manifest> deserialize_manifest(std::string_view text) { return detail::read_text<Manifest>(text); }

void serialize_entry(const Entry& entry, std::string& out) {
  detail::JsonWriter w(out);
  detail::write_record(w, entry);
}

ReadResult<Entry> deserialize_entry(std::string_view text) { return detail::read_text<Entry>(text); }

}  // namespace protocol
