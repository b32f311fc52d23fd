#include "vornax/ciphers.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vornax {
namespace {

TEST(TLSVersionNames, KnownAndUnknownVersions) {
  struct Case {
    uint16_t version;
    std::string shortName;
    std::string friendlyName;
  };
  const Case cases[] = {
      {0x0300, "SSL30", "SSL 3.0"}, {0x0301, "TLS10", "TLS 1.0"}, {0x0302, "TLS11", "TLS 1.1"},
      {0x0303, "TLS12", "TLS 1.2"}, {0x0304, "TLS13", "TLS 1.3"},
      {0x0305, "0305", "0305"},     {0x0200, "0200", "0200"},     {0x0000, "0000", "0000"},
      {0x7f1c, "7f1c", "7f1c"},     {0xfeff, "feff", "feff"},  // draft TLS 1.3, DTLS 1.0: not in the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLSVersionName(c.version), c.shortName) << c.version;
    EXPECT_EQ(TLSVersionFriendlyName(c.version), c.friendlyName) << c.version;
  }
  EXPECT_EQ(tlsversionMap.size(), 5u);
}

}  // namespace
}  // namespace vornax
