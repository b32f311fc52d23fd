#pragma once
// IP addresses: 4 bytes for IPv4, 16 for IPv6 (IPv4 may also appear in its
// IPv6-mapped form, ::ffff:a.b.c.d). A plain value type; no system headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

class IPAddress {
 public:
  // No address: size() is 0 and String() is empty.
  IPAddress() = default;
  static IPAddress V4(const std::array<uint8_t, 4>& bytes);
  static IPAddress V6(const std::array<uint8_t, 16>& bytes);
  // From the first `size` bytes at data; size must be 4 or 16, else no address.
  static IPAddress FromBytes(const uint8_t* data, size_t size);

  // IPv4 dotted decimal ("10.0.0.1", 4 bytes) or IPv6 text ("fe80::1",
  // "::ffff:10.0.0.1", 16 bytes); nothing else (no zone, no brackets, no
  // leading zeros in IPv4 parts).
  static std::optional<IPAddress> Parse(std::string_view text);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

  // A 4-byte address or the IPv6-mapped form of one.
  bool IsIPv4() const;
  // The 4 bytes of an address for which IsIPv4 holds.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // IPv4 169.254.0.0/16 (mapped form included), IPv6 fe80::/10.
  bool IsLinkLocalUnicast() const;

  // Dotted decimal for 4 bytes; RFC 5952 text for 16 bytes (a mapped address
  // reads ::ffff:10.0.0.1).
  std::string String() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

}  // namespace platform
