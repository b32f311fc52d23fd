#include "platform/inet/resolver.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Only literals and /etc/hosts names: no query leaves the machine.
TEST(LookupIP, LiteralsResolveToThemselves) {
  for (const char* text : {"127.0.0.1", "::1", "fe80::1"}) {
    auto ips = LookupIP(text);
    ASSERT_TRUE(ips.has_value()) << text << ": " << ips.error().message();
    EXPECT_EQ(*ips, std::vector<IPAddress>{*IPAddress::Parse(text)}) << text;
  }
}

TEST(LookupIP, Localhost) {
  auto ips = LookupIP("localhost");
  ASSERT_TRUE(ips.has_value()) << ips.error().message();
  EXPECT_NE(std::find(ips->begin(), ips->end(), IPAddress::V4({127, 0, 0, 1})), ips->end());
  // Each address once, although the resolver lists one per socket type.
  for (const auto& ip : *ips) EXPECT_EQ(std::count(ips->begin(), ips->end(), ip), 1) << ip.String();
}

TEST(LookupIP, FailureNamesTheHost) {
  auto ips = LookupIP("");
  ASSERT_FALSE(ips.has_value());
  EXPECT_TRUE(ips.error().message().starts_with("lookup : ")) << ips.error().message();
}

}  // namespace
}  // namespace platform
