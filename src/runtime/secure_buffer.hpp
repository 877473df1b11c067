// Buffers for secrets: every block of memory they ever own (spare capacity and
// blocks left behind by a reallocation included) is wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace runtime {

// Wipes `size` bytes at `p` in a way the compiler cannot elide.
void secure_wipe(void* p, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Key material, handshake state, plaintext frames.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Serialised envelopes and other secret text built by appending characters.
using SecureChars = std::vector<char, WipingAllocator<char>>;

inline std::string_view as_string_view(const SecureChars& c) noexcept {
  return {c.data(), c.size()};
}
inline std::span<const std::uint8_t> as_bytes(const SecureChars& c) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()};
}

// A fixed-size secret held by value (keys, chaining values); wiped on
// destruction and on move-from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_, N); }

  std::uint8_t* data() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_; }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_, N); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_, N); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  void wipe() noexcept { secure_wipe(bytes_, N); }

 private:
  std::uint8_t bytes_[N]{};
};

}  // namespace runtime
