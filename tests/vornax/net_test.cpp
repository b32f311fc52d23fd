/*
 * Tests how a host string becomes a list of addresses with optional zones, and how those lists are
 * filtered and printed. The fixture keeps a fake interface table and hands
 * ResolveInterfaceHostAddress an InterfaceSource of two callbacks: one finds an interface by name,
 * the other returns that interface's addresses or read error. The tests cover preference order,
 * which addresses get a zone, down and unreadable interfaces, "%" literals, and literals that
 * bypass the table. The last tests use the real system interfaces and the free functions
 * FilterAddresses and FormatAddresses.
 */
#include "vornax/net.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornax {
namespace {

using platform::Interface;
using platform::InterfaceAddress;
using platform::IPAddress;

// A parse failure is recorded as a non-fatal failure naming the text, and a default IPAddress
// comes back so the test keeps going.
IPAddress ip(const std::string& text) {
  auto parsed = IPAddress::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddress());
}

std::vector<std::string> texts(const std::vector<AddressEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.String());
  return out;
}

// A made-up interface table: name -> up flag and addresses (or a read error).
class FakeInterfaces : public testing::Test {
 protected:
  // The index is the table size plus one, taken before the new entry is inserted. Adding a name
  // again replaces its whole entry, which the case loop below relies on.
  void Add(const std::string& name, bool up, const std::vector<std::string>& addrs) {
    std::vector<InterfaceAddress> list;
    for (const auto& a : addrs) list.push_back({ip(a), {}});
    table_[name] = {Interface{name, static_cast<int>(table_.size() + 1), up}, list};
  }
  // The interface is up and found by name, but reading its addresses fails, so the read error is
  // the only thing that can reach the resolver.
  void AddUnreadable(const std::string& name) {
    table_[name] = {Interface{name, static_cast<int>(table_.size() + 1), true},
                    platform::Fail("netlinkrib: permission denied")};
  }
  // Both callbacks capture this, so the source must not outlive the fixture. An unknown name fails
  // with "no such network interface", while the address callback uses at() and throws for a name
  // not in the table.
  InterfaceSource Source() {
    return {[this](std::string_view name) -> platform::Result<Interface> {
              auto it = table_.find(std::string(name));
              if (it == table_.end()) return platform::Fail("no such network interface");
              return it->second.iface;
            },
            [this](const Interface& iface) { return table_.at(iface.name).addrs; }};
  }
  platform::Result<std::vector<AddressEntry>> Resolve(const std::string& host) {
    return ResolveInterfaceHostAddress(host, Source());
  }

 private:
  struct Entry {
    Interface iface;
    platform::Result<std::vector<InterfaceAddress>> addrs;
  };
  std::map<std::string, Entry> table_;
};

TEST_F(FakeInterfaces, InterfaceAddressesInPreferenceOrder) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"192.168.1.5", "2001:db8::5", "fe80::1", "169.254.3.4"},
       {"2001:db8::5", "192.168.1.5", "fe80::1%eth9", "169.254.3.4"}},
      // Link-local IPv6 reversed, ahead of link-local IPv4 in order.
      {{"169.254.1.1", "fe80::1", "169.254.2.2", "fe80::2"},
       {"fe80::2%eth9", "fe80::1%eth9", "169.254.1.1", "169.254.2.2"}},
      // Mapped IPv4 counts as IPv4, link-local or not.
      {{"::ffff:169.254.9.9", "2001:db8::1", "::ffff:10.0.0.1", "10.0.0.2", "2001:db8::2"},
       {"2001:db8::1", "2001:db8::2", "::ffff:10.0.0.1", "10.0.0.2", "::ffff:169.254.9.9"}},
      {{}, {}},
  };
  // Each case re-adds eth9, so earlier addresses never carry over into the next case.
  for (const auto& c : cases) {
    Add("eth9", true, c.addrs);
    auto got = Resolve("eth9");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(texts(*got), c.want);
  }
}

// Only the link-local IPv6 entry gets the interface name as its zone. Global IPv6 and link-local
// IPv4 keep an empty zone.
TEST_F(FakeInterfaces, ZoneOnlyOnLinkLocalIPv6) {
  Add("eth9", true, {"fe80::1", "2001:db8::5", "169.254.3.4"});
  auto got = Resolve("eth9");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<AddressEntry>{{ip("2001:db8::5"), ""}, {ip("fe80::1"), "eth9"},
                                             {ip("169.254.3.4"), ""}}));
}

// A down interface gives an error naming it, while an address read error comes back with its
// message unchanged.
TEST_F(FakeInterfaces, Failures) {
  Add("eth9", false, {"10.0.0.1"});
  AddUnreadable("eth8");
  auto down = Resolve("eth9");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "interface is down: eth9");
  auto unreadable = Resolve("eth8");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "netlinkrib: permission denied");
}

// A table entry named like a host name wins, so the interface lookup is tried before any name
// resolution.
TEST_F(FakeInterfaces, InterfaceNameBeforeHostName) {
  Add("localhost", true, {"10.1.2.3"});
  auto got = Resolve("localhost");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"10.1.2.3"});
}

TEST_F(FakeInterfaces, AddressWithZone) {
  Add("eth0", true, {"10.9.9.9"});  // a "%" form never consults the interfaces
  struct Case {
    std::string host;
    std::string ip;
    std::string zone;
  };
  // The zone is everything after the first "%", kept verbatim even when empty or when it contains
  // another "%". It is not checked against the interface table.
  const Case cases[] = {
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"fe80::1%nosuchif", "fe80::1", "nosuchif"},
      {"fe80::1%", "fe80::1", ""},
      {"10.0.0.1%x", "10.0.0.1", "x"},
      {"fe80::1%a%b", "fe80::1", "a%b"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.host);
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message();
    EXPECT_EQ(*got, (std::vector<AddressEntry>{{ip(c.ip), c.zone}})) << c.host;
  }
  EXPECT_TRUE(Resolve("10.0.0.1%x")->front().IsIPv4());
  // The part before "%" must be a bare IP literal. Names, an empty part, brackets or an
  // out-of-range octet all give "bad IP format".
  for (const char* host : {"abc%eth0", "%eth0", "eth0%", "[fe80::1]%eth0", "300.0.0.1%x"}) {
    auto got = Resolve(host);
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_EQ(got.error().message(), "bad IP format") << host;
  }
}

TEST_F(FakeInterfaces, LiteralsThroughTheResolver) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto got = Resolve(host);
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().message();
    EXPECT_EQ(*got, (std::vector<AddressEntry>{{ip(host), ""}})) << host;
  }
}

TEST(ResolveInterfaceHostAddress, Loopback) {
  auto got = ResolveInterfaceHostAddress("lo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto v4 = std::find(got->begin(), got->end(), AddressEntry{ip("127.0.0.1"), ""});
  ASSERT_NE(v4, got->end()) << FormatAddresses(*got);
  auto v6 = std::find(got->begin(), got->end(), AddressEntry{ip("::1"), ""});
  if (v6 != got->end()) {
    EXPECT_LT(v6, v4) << FormatAddresses(*got);  // global IPv6 first
  }

  EXPECT_EQ(FilterAddresses(*got, 4).front(), (AddressEntry{ip("127.0.0.1"), ""}));
}

TEST(ResolveInterfaceHostAddress, IPLiteral) {
  auto got = ResolveInterfaceHostAddress("127.0.0.1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"127.0.0.1"});
}

TEST(FilterAddresses, ByVersion) {
  const std::vector<AddressEntry> all = {{ip("2001:db8::5"), ""},     {ip("192.168.1.5"), ""},
                                         {ip("::ffff:10.0.0.1"), ""}, {ip("fe80::1"), "eth0"},
                                         {ip("169.254.3.4"), ""}};
  struct Case {
    int version;
    std::vector<std::string> want;
  };
  // Version 0 keeps everything. Version 4 includes mapped IPv4 and version 6 excludes it, and any
  // other value, such as 5, -4 or 46, yields nothing. Order is kept in every case.
  const Case cases[] = {
      {0, {"2001:db8::5", "192.168.1.5", "::ffff:10.0.0.1", "fe80::1%eth0", "169.254.3.4"}},
      {4, {"192.168.1.5", "::ffff:10.0.0.1", "169.254.3.4"}},
      {6, {"2001:db8::5", "fe80::1%eth0"}},
      {5, {}},
      {-4, {}},
      {46, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(FilterAddresses(all, c.version)), c.want) << c.version;
  EXPECT_TRUE(FilterAddresses({}, 4).empty());
}

TEST(AddressEntry, TextForms) {
  EXPECT_EQ((AddressEntry{ip("fe80::1"), "eth0"}).String(), "fe80::1%eth0");
  EXPECT_EQ((AddressEntry{ip("10.0.0.1"), "x"}).String(), "10.0.0.1%x");
  EXPECT_EQ((AddressEntry{ip("127.0.0.1"), ""}).String(), "127.0.0.1");
  // FormatAddresses joins the String forms with single spaces inside brackets, giving "[]" for an
  // empty list.
  EXPECT_EQ(FormatAddresses({{ip("2001:db8::5"), ""}, {ip("fe80::1"), "eth0"}}), "[2001:db8::5 fe80::1%eth0]");
  EXPECT_EQ(FormatAddresses({}), "[]");
}

}  // namespace
}  // namespace vornax
