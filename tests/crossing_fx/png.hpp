// A minimal PNG writer and reader for the golden pictures: 8-bit RGBA, every
// row with filter 0, holding the premultiplied channels exactly as the
// renderer makes them. The reader reads what the writer writes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace png {

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB
};

// Writes v as four bytes, most significant first, the byte order PNG uses for lengths, sizes and
// CRCs; 240 becomes 00 00 00 F0.
inline void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads back what put32 writes; the cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended into the upper bits. The caller keeps at + 3 inside the string.
inline std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// The length counts only the data, while zlib's CRC-32 covers the four type letters and the data
// together.
inline void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// image.pixels must hold width × height entries. Each row gets a filter byte 0, then R, G, B and A
// per pixel taken from 0xAARRGGBB, so 0x80402010 is written as 40 20 10 80. Returns false if
// compression fails or the stream is left failed.
inline bool write(const std::string& path, const Image& image) {
  std::string raw;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t p = image.pixels[y * image.width + x];
      raw.push_back(static_cast<char>((p >> 16) & 0xff));
      raw.push_back(static_cast<char>((p >> 8) & 0xff));
      raw.push_back(static_cast<char>(p & 0xff));
      raw.push_back(static_cast<char>(p >> 24));
    }
  }
  // compressBound gives the largest output zlib can make from this input, and compress2 lowers
  // size to what it used, which the resize then trims to.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK)
    return false;
  packed.resize(size);
  std::string header;
  put32(header, image.width);
  put32(header, image.height);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  std::ofstream file(path, std::ios::binary);
  file << out;
  return static_cast<bool>(file);
}

inline std::optional<Image> read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (in.size() < 8 || in.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image image;
  std::string packed;
  // Walks chunks of 12 bytes of framing plus their data, keeping the IHDR fields and joining each
  // IDAT's data in order; other types are skipped, and a chunk that runs past the end refuses the
  // file.
  for (std::size_t at = 8; at + 12 <= in.size();) {
    const std::uint32_t length = get32(in, at);
    const std::string type = in.substr(at + 4, 4);
    if (at + 12 + length > in.size()) return std::nullopt;
    if (type == "IHDR") {
      image.width = get32(in, at + 8);
      image.height = get32(in, at + 12);
      if (in[at + 16] != 8 || in[at + 17] != 6) return std::nullopt;
    } else if (type == "IDAT") {
      packed += in.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const std::size_t stride = std::size_t{image.width} * 4 + 1;
  std::string raw(stride * image.height, '\0');
  uLongf size = raw.size();
  // The data must inflate to exactly height rows of stride bytes, or the file is refused.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK ||
      size != raw.size())
    return std::nullopt;
  image.pixels.resize(std::size_t{image.width} * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Only filter 0 is read, the one the writer uses.
    if (raw[y * stride] != 0) return std::nullopt;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + y * stride + 1 + x * 4);
      image.pixels[y * image.width + x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) |
                                          (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  return image;
}

}  // namespace png
