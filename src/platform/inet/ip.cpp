/*
 * Builds and inspects IPAddress values, which keep a fixed 16-byte array and a size_ of 4, 16 or 0
 * for IPv4, IPv6 or no address; the bytes past size_ stay zero. Parsing and printing go through
 * inet_pton and inet_ntop.
 */
#include "platform/inet/ip.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace platform {

namespace {
// Ten zero bytes, then two 0xff: the first 12 bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IPAddress IPAddress::V4(const std::array<uint8_t, 4>& bytes) { return FromBytes(bytes.data(), 4); }

IPAddress IPAddress::V6(const std::array<uint8_t, 16>& bytes) { return FromBytes(bytes.data(), 16); }

IPAddress IPAddress::FromBytes(const uint8_t* data, size_t size) {
  IPAddress ip;
  // Any other size gives the empty address rather than a partial copy.
  if (size != 4 && size != 16) return ip;
  std::copy_n(data, size, ip.bytes_.begin());
  ip.size_ = static_cast<uint8_t>(size);
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than this.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::copy(text.begin(), text.end(), buf);
  uint8_t bytes[16];
  if (::inet_pton(AF_INET, buf, bytes) == 1) return FromBytes(bytes, 4);
  if (::inet_pton(AF_INET6, buf, bytes) == 1) return FromBytes(bytes, 16);
  return std::nullopt;
}

bool IPAddress::IsIPv4() const {
  return size_ == 4 || (size_ == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes_.begin()));
}

std::optional<std::array<uint8_t, 4>> IPAddress::To4() const {
  if (!IsIPv4()) return std::nullopt;
  // A mapped address keeps its IPv4 part in bytes 12 to 15.
  size_t at = size_ == 4 ? 0 : 12;
  return std::array<uint8_t, 4>{bytes_[at], bytes_[at + 1], bytes_[at + 2], bytes_[at + 3]};
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The mask 0xc0 keeps the top two bits of the second byte for the /10 test: fe80 and febf pass,
  // fec0 does not.
  return size_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IPAddress::String() const {
  if (size_ == 0) return {};
  char buf[INET6_ADDRSTRLEN];
  // Size 0 and a failing inet_ntop both give an empty string.
  if (::inet_ntop(size_ == 4 ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace platform
