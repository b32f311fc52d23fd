/*
 * Checks interface lookup by name against the loopback interface and an unknown name, including
 * the address list and netmask it reports.
 */
#include "platform/inet/interfaces.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Interfaces, Loopback) {
  auto lo = InterfaceByName("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().message();
  EXPECT_EQ(lo->name, "lo");
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0);

  auto addrs = InterfaceAddresses(*lo);
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message();
  auto v4 = std::find_if(addrs->begin(), addrs->end(),
                         [](const InterfaceAddress& a) { return a.ip == IPAddress::V4({127, 0, 0, 1}); });
  ASSERT_NE(v4, addrs->end());
  EXPECT_EQ(v4->mask, IPAddress::V4({255, 0, 0, 0}));
  // Every address holds raw IPv4 or IPv6 bytes, whatever else lo carries.
  for (const auto& a : *addrs) EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << a.ip.String();
}

TEST(Interfaces, UnknownName) {
  auto iface = InterfaceByName("nosuchif0");
  ASSERT_FALSE(iface.has_value());
  // The error text embeds the requested name.
  EXPECT_EQ(iface.error().message(), "no such network interface: nosuchif0");
  // A prefix of a real name is no match either.
  EXPECT_FALSE(InterfaceByName("l").has_value());
}

}  // namespace
}  // namespace platform
