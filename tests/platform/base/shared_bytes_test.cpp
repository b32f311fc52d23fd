/*
 * Copies a byte span into a shared region with MakeSharedBytes and looks regions up with
 * FindSharedRegion, which must answer only for a range lying wholly inside a copy. The second test
 * reads the seals on the region's descriptor with fcntl: writes and truncation through it must
 * fail, while reads still return the content.
 */
#include "platform/base/shared_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(SharedBytes, CopyIsExactAndFoundOnlyWhollyInside) {
  std::vector<char> bytes(100'000);
  // A pattern that repeats every 251 bytes, so the comparison below checks the copied contents and
  // not only the size.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  auto shared = MakeSharedBytes(bytes);
  ASSERT_EQ(shared.size(), bytes.size());
  EXPECT_NE(shared.data(), bytes.data());
  EXPECT_TRUE(std::equal(shared.begin(), shared.end(), bytes.begin()));

  const char* p = shared.data();
  struct Case {
    const char* name;
    const char* at;
    size_t n;
    bool found;
  } cases[] = {
      {"all of it", p, shared.size(), true},
      {"a piece", p + 10, 500, true},
      {"the last byte", p + shared.size() - 1, 1, true},
      {"empty at the end", p + shared.size(), 0, true},
      {"one past the end", p + shared.size() - 10, 11, false},
      {"longer than the region", p, shared.size() + 1, false},
      {"before it", p - 1, 2, false},
      {"the original", bytes.data(), 10, false},
  };
  // Any region that is found must be the copy's own, with data equal to shared.data(), even when
  // the asked piece starts inside it.
  for (const auto& c : cases) {
    const SharedRegion* r = FindSharedRegion(c.at, c.n);
    EXPECT_EQ(r != nullptr, c.found) << c.name;
    if (r) {
      EXPECT_EQ(r->data, p) << c.name;
    }
  }
}

TEST(SharedBytes, FileIsSealedAgainstChange) {
  std::string text(4096, 'x');
  auto shared = MakeSharedBytes(std::span<const char>(text.data(), text.size()));
  const SharedRegion* r = FindSharedRegion(shared.data(), shared.size());
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->fd, 0) << "no memory file on this system";
  int seals = ::fcntl(r->fd, F_GET_SEALS);
  EXPECT_TRUE(seals & F_SEAL_WRITE);
  EXPECT_TRUE(seals & F_SEAL_SHRINK);
  EXPECT_LT(::pwrite(r->fd, "y", 1, 0), 0);
  EXPECT_LT(::ftruncate(r->fd, 0), 0);
  // What a sendfile from it would send.
  char first[8];
  ASSERT_EQ(::pread(r->fd, first, sizeof first, 0), 8);
  EXPECT_EQ(std::string(first, 8), "xxxxxxxx");
}

}  // namespace
