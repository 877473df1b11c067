/*
 * Reads and writes DNS messages in wire form. Reader walks a borrowed packet with one position;
 * every read checks bounds first and returns false on short data. read_record and parse_message
 * use it in wire order: header, counts, questions, then answers, authorities and additionals, and
 * they accept only if every byte is used. Writer appends big-endian to one buffer capped at
 * kMaxMessageSize and remembers where each name suffix was written, so later names in the same
 * message compress to pointers back to it. write_record reserves each record's length field and
 * fills it in after the data is written.
 */
#include "discovery/dns_message.hpp"

#include <algorithm>
#include <map>

namespace discovery::dns {
namespace {

// Lowercases only A–Z, so case-insensitive matching covers ASCII letters alone and leaves other
// bytes as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool labels_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Borrows the span, so the packet must outlive the reader; a failed u8, u16, u32, name or bytes
// call leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return packet_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = packet_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    // Network byte order: bytes 0x12 0x34 read as 0x1234.
    out = static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = (std::uint32_t{packet_[pos_]} << 24) | (std::uint32_t{packet_[pos_ + 1]} << 16) |
          (std::uint32_t{packet_[pos_ + 2]} << 8) | packet_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  // Reads a possibly compressed name that starts at the current position and
  // must end (its in-line part) at or before `limit`.
  bool name(Name& out, std::size_t limit) {
    // Labels are collected while the cursor follows pointers; pos_ moves only on success, to just
    // past the in-line part.
    out.labels.clear();
    std::size_t cursor = pos_;
    std::size_t lowest = pos_;  // every pointer must go strictly below this
    std::size_t end_of_inline = 0;
    bool jumped = false;
    std::size_t jumps = 0;
    // Counts the root byte and each label's length byte and bytes across every jump, so a
    // compressed name cannot expand past 255 bytes.
    std::size_t wire_length = 1;  // the root
    // Before the first jump the in-line labels must end before `limit`, such as the end of the
    // record data; after a jump they may lie anywhere in the packet.
    std::size_t bound = limit;
    while (true) {
      if (cursor >= bound) return false;
      const std::uint8_t length = packet_[cursor];
      if ((length & 0xc0) == 0xc0) {
        if (cursor + 1 >= bound) return false;
        // The low 14 bits give the offset: bytes 0xC0 0x0C give target 12.
        const std::size_t target = (std::size_t{length & 0x3fu} << 8) | packet_[cursor + 1];
        if (!jumped) end_of_inline = cursor + 2;
        // Targets must fall strictly below the name's start and then below each earlier target, so
        // a chain always ends; a name at 40 may point to 12, but 12 may not then point to 30.
        if (target >= lowest || ++jumps > kMaxCompressionJumps) return false;
        lowest = target;
        cursor = target;
        jumped = true;
        bound = packet_.size();
        continue;
      }
      // Prefixes 0x40 and 0x80 are rejected.
      if ((length & 0xc0) != 0) return false;  // the reserved label kinds
      if (length == 0) {
        if (!jumped) end_of_inline = cursor + 1;
        break;
      }
      if (cursor + 1 + length > bound) return false;
      wire_length += 1 + length;
      if (wire_length > kMaxNameLength) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(&packet_[cursor + 1]), length);
      cursor += 1 + length;
    }
    // After a jump, reading resumes just after the two-byte pointer, not where the followed labels
    // end.
    pos_ = end_of_inline;
    return true;
  }

  bool bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    if (remaining() < n) return false;
    out.assign(packet_.begin() + static_cast<std::ptrdiff_t>(pos_),
               packet_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // Unchecked; the TXT case passes an end that was already checked against the remaining bytes.
  void skip_to(std::size_t position) { pos_ = position; }
  // Unchecked raw access; callers keep the position inside the record before reading.
  const std::uint8_t* at(std::size_t position) const { return packet_.data() + position; }

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t pos_ = 0;
};

// Succeeds only when the type's data ends exactly at the end that rdlength gives.
bool read_record(Reader& reader, ResourceRecord& record, std::size_t packet_size) {
  if (!reader.name(record.name, packet_size)) return false;
  std::uint16_t klass = 0;
  std::uint16_t rdlength = 0;
  if (!reader.u16(record.type) || !reader.u16(klass) || !reader.u32(record.ttl) || !reader.u16(rdlength))
    return false;
  // Class 0x8001 gives cache_flush true and klass 1.
  record.cache_flush = (klass & 0x8000) != 0;
  record.klass = klass & 0x7fff;
  // This keeps `end` inside the packet, which the TXT case and skip_to depend on.
  if (reader.remaining() < rdlength) return false;
  const std::size_t start = reader.position();
  const std::size_t end = start + rdlength;
  switch (record.type) {
    case kTypeA:
      if (rdlength != 4 || !reader.u32(record.a)) return false;
      break;
    case kTypePtr:
      // The name's in-line part must stay inside the data, while pointers may leave it.
      if (!reader.name(record.ptr, end)) return false;
      break;
    case kTypeSrv:
      if (!reader.u16(record.srv.priority) || !reader.u16(record.srv.weight) || !reader.u16(record.srv.port))
        return false;
      // The three u16 reads are bounded only by the packet, so this rejects SRV data whose
      // rdlength is under 6.
      if (reader.position() > end || !reader.name(record.srv.target, end)) return false;
      break;
    case kTypeTxt: {
      std::size_t cursor = start;
      // Each string is a length byte plus that many bytes; zero rdlength gives no strings, and a
      // zero length byte gives an empty string.
      while (cursor < end) {
        const std::size_t length = *reader.at(cursor);
        if (cursor + 1 + length > end) return false;
        record.txt.emplace_back(reinterpret_cast<const char*>(reader.at(cursor + 1)), length);
        cursor += 1 + length;
      }
      reader.skip_to(end);
      break;
    }
    default:
      // Any other type keeps its data bytes unchanged.
      if (!reader.bytes(rdlength, record.raw)) return false;
      break;
  }
  // Rejects data shorter than rdlength, such as a PTR name followed by extra bytes.
  return reader.position() == end;
}

// One Writer serves a whole message, so suffix offsets stay valid for every later name in it.
class Writer {
 public:
  bool u8(std::uint8_t v) { return put(&v, 1); }
  bool u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return put(b, 2);
  }
  bool u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return put(b, 4);
  }
  // A put that would pass kMaxMessageSize fails without appending anything, but earlier writes
  // remain.
  bool put(const void* data, std::size_t n) {
    if (out_.size() + n > kMaxMessageSize) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
    return true;
  }

  // For each label position the key of the remaining suffix is built; a match writes a pointer and
  // ends the name, and otherwise the offset is recorded and the label is written.
  bool name(const Name& name) {
    if (name.wire_length() > kMaxNameLength) return false;
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      std::string key;
      for (std::size_t j = i; j < name.labels.size(); ++j) {
        key += static_cast<char>(name.labels[j].size());
        for (char c : name.labels[j]) key += lower(c);
      }
      if (auto found = suffixes_.find(key); found != suffixes_.end()) {
        // A suffix recorded at offset 12 is written as 0xC00C.
        return u16(static_cast<std::uint16_t>(0xc000 | found->second));
      }
      const auto& label = name.labels[i];
      if (label.empty() || label.size() > kMaxLabelLength) return false;
      // Only offsets that fit the 14-bit pointer field are recorded.
      if (out_.size() < 0x3fff) suffixes_.emplace(std::move(key), out_.size());
      if (!u8(static_cast<std::uint8_t>(label.size())) || !put(label.data(), label.size())) return false;
    }
    return u8(0);
  }

  std::size_t size() const { return out_.size(); }
  // `at` must name two bytes already written, such as a length placeholder.
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> suffixes_;
};

// The length is only known after the data is written, because PTR and SRV names may compress, so
// it is written as 0 and patched afterwards.
bool write_record(Writer& w, const ResourceRecord& r) {
  if (!w.name(r.name) || !w.u16(r.type) ||
      !w.u16(static_cast<std::uint16_t>((r.klass & 0x7fff) | (r.cache_flush ? 0x8000 : 0))) || !w.u32(r.ttl))
    return false;
  const std::size_t length_at = w.size();
  if (!w.u16(0)) return false;
  const std::size_t start = w.size();
  switch (r.type) {
    case kTypeA:
      if (!w.u32(r.a)) return false;
      break;
    case kTypePtr:
      if (!w.name(r.ptr)) return false;
      break;
    case kTypeSrv:
      if (!w.u16(r.srv.priority) || !w.u16(r.srv.weight) || !w.u16(r.srv.port) || !w.name(r.srv.target))
        return false;
      break;
    case kTypeTxt:
      for (const auto& s : r.txt) {
        // Strings over 255 bytes fail, and an empty list writes zero-length data.
        if (s.size() > 255 || !w.u8(static_cast<std::uint8_t>(s.size())) || !w.put(s.data(), s.size()))
          return false;
      }
      break;
    default:
      if (!w.put(r.raw.data(), r.raw.size())) return false;
      break;
  }
  const std::size_t length = w.size() - start;
  if (length > 0xffff) return false;
  w.patch_u16(length_at, static_cast<std::uint16_t>(length));
  return true;
}

}  // namespace

// "a.b.local." gives ["a","b","local"]; "" and "." give the root with no labels; "a..b", ".a" and
// ".." fail on an empty label.
std::optional<Name> Name::from_text(std::string_view text) {
  Name name;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return name;
  while (true) {
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return std::nullopt;
    name.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (name.wire_length() > kMaxNameLength) return std::nullopt;
  return name;
}

std::string Name::to_text() const {
  std::string text;
  for (const auto& label : labels) {
    text += label;
    text += '.';
  }
  // The root prints as ".".
  return text.empty() ? "." : text;
}

// "a.local" gives 1 + (1+1) + (1+5) = 9.
std::size_t Name::wire_length() const {
  std::size_t length = 1;
  for (const auto& label : labels) length += 1 + label.size();
  return length;
}

bool Name::equals(const Name& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), labels_equal);
}

// Each label becomes a length byte plus lowercased bytes, so the single wire label "a.b" ("\3a.b")
// stays distinct from labels "a","b" ("\1a\1b").
std::string canonical_key(const Name& name) {
  std::string key;
  for (const auto& label : name.labels) {
    key += static_cast<char>(label.size());
    for (char c : label) key += lower(c);
  }
  return key;
}

// Names compare case-insensitively, while TXT strings and raw bytes compare exactly.
bool ResourceRecord::same_record(const ResourceRecord& o) const {
  if (type != o.type || klass != o.klass || !name.equals(o.name)) return false;
  switch (type) {
    case kTypeA: return a == o.a;
    case kTypePtr: return ptr.equals(o.ptr);
    case kTypeSrv:
      return srv.priority == o.srv.priority && srv.weight == o.srv.weight && srv.port == o.srv.port &&
             srv.target.equals(o.srv.target);
    case kTypeTxt: return txt == o.txt;
    default: return raw == o.raw;
  }
}

std::optional<Message> parse_message(std::span<const std::uint8_t> packet) {
  // 12 is the fixed header size.
  if (packet.size() < 12 || packet.size() > kMaxMessageSize) return std::nullopt;
  Reader reader(packet);
  Message message;
  std::uint16_t counts[4] = {};
  if (!reader.u16(message.id) || !reader.u16(message.flags)) return std::nullopt;
  for (auto& count : counts)
    if (!reader.u16(count)) return std::nullopt;
  // A question takes at least 5 bytes and a record at least 11: refuse counts
  // the packet cannot hold before reserving anything.
  const std::size_t least = std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11;
  // One question and two records need at least 5 + 22 = 27 bytes after the header, and counts of
  // 0xffff can never fit in 9000 bytes.
  if (least > reader.remaining()) return std::nullopt;
  message.questions.resize(counts[0]);
  for (auto& q : message.questions) {
    std::uint16_t klass = 0;
    if (!reader.name(q.name, packet.size()) || !reader.u16(q.type) || !reader.u16(klass)) return std::nullopt;
    // The top bit of the class is the QU flag; the remaining 15 bits are the class.
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7fff;
  }
  // Sections are in wire order, matching counts[1] to counts[3].
  std::vector<ResourceRecord>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->resize(counts[s + 1]);
    for (auto& record : *sections[s])
      if (!read_record(reader, record, packet.size())) return std::nullopt;
  }
  // Bytes after the last record reject the whole message.
  if (reader.remaining() != 0) return std::nullopt;
  return message;
}

std::optional<std::vector<std::uint8_t>> serialize_message(const Message& m) {
  // Each count is written as 16 bits.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    return std::nullopt;
  Writer w;
  if (!w.u16(m.id) || !w.u16(m.flags) || !w.u16(static_cast<std::uint16_t>(m.questions.size())) ||
      !w.u16(static_cast<std::uint16_t>(m.answers.size())) ||
      !w.u16(static_cast<std::uint16_t>(m.authorities.size())) ||
      !w.u16(static_cast<std::uint16_t>(m.additionals.size())))
    return std::nullopt;
  for (const auto& q : m.questions) {
    if (!w.name(q.name) || !w.u16(q.type) ||
        !w.u16(static_cast<std::uint16_t>((q.klass & 0x7fff) | (q.unicast_response ? 0x8000 : 0))))
      return std::nullopt;
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (!write_record(w, r)) return std::nullopt;
  return w.take();
}

}  // namespace discovery::dns
