/*
 * Pins down IPAddress parsing, its canonical text, and the IPv4 and link-local tests. It also
 * checks how byte length separates a plain IPv4 address from its IPv4-mapped IPv6 form.
 */
#include "platform/inet/ip.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(IPAddress, ParseAndText) {
  struct Case {
    std::string text;
    size_t size;
    std::string canonical;
    bool v4;
    bool linkLocal;
  };
  // Size follows the written form: dotted quads give 4 bytes and any IPv6 text gives 16, even when
  // it embeds an IPv4 address. IsIPv4 holds for ::ffff: mapped forms but not ::a.b.c.d. Canonical
  // text lowercases and compresses zero groups, as in 2001:db8::5.
  const Case cases[] = {
      {"127.0.0.1", 4, "127.0.0.1", true, false},
      {"169.254.3.4", 4, "169.254.3.4", true, true},
      {"169.255.0.1", 4, "169.255.0.1", true, false},
      {"::1", 16, "::1", false, false},
      {"2001:DB8:0:0:0:0:0:5", 16, "2001:db8::5", false, false},
      {"fe80::1", 16, "fe80::1", false, true},
      {"febf:ffff::1", 16, "febf:ffff::1", false, true},  // last of fe80::/10
      {"fec0::1", 16, "fec0::1", false, false},
      {"::ffff:10.0.0.1", 16, "::ffff:10.0.0.1", true, false},
      {"::ffff:169.254.9.9", 16, "::ffff:169.254.9.9", true, true},
      {"::10.0.0.1", 16, "::10.0.0.1", false, false},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::Parse(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->size(), c.size) << c.text;
    EXPECT_EQ(ip->String(), c.canonical) << c.text;
    EXPECT_EQ(ip->IsIPv4(), c.v4) << c.text;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.text;
  }
}

TEST(IPAddress, ParseRefuses) {
  // Refused texts include a leading zero in a quad, surrounding spaces, a zone suffix, brackets, a
  // second :: and too many groups; host names are never looked up.
  for (const char* text : {"", "abc", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ",
                           "fe80::1%eth0", "[::1]", ":::", "1::2::3", "localhost",
                           "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:1"}) {
    EXPECT_FALSE(IPAddress::Parse(text).has_value()) << text;
  }
}

TEST(IPAddress, BytesAndForms) {
  IPAddress none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.String(), "");
  EXPECT_FALSE(none.IsIPv4());
  EXPECT_FALSE(none.IsLinkLocalUnicast());

  IPAddress v4 = IPAddress::V4({10, 0, 0, 1});
  EXPECT_EQ(v4, *IPAddress::Parse("10.0.0.1"));
  IPAddress mapped = *IPAddress::Parse("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);  // same IPv4 address, different forms
  EXPECT_EQ(mapped.To4(), v4.To4());
  EXPECT_FALSE(IPAddress::Parse("::1")->To4().has_value());
  // A five-byte slice gives an empty address rather than a truncated one.
  EXPECT_TRUE(IPAddress::FromBytes(v4.bytes().data(), 5).empty());
}

}  // namespace
}  // namespace platform
