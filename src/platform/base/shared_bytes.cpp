#include "platform/base/shared_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr size_t kMaxRegions = 16;

std::mutex registerMutex;
std::array<SharedRegion, kMaxRegions> regions;
std::atomic<size_t> regionCount{0};

// The bytes in a memory file, sealed against any change, mapped read-only;
// nullptr when the system offers no such file.
const char* sealedCopy(std::span<const char> bytes, int& fdOut) {
  int fd = ::memfd_create("vornax-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Sealed first: a shared mapping that could be made writable would stop
  // the write seal. A private read-only mapping of the sealed file reads the
  // same pages.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  fdOut = fd;
  return static_cast<const char*>(map);
}

}  // namespace

std::span<const char> MakeSharedBytes(std::span<const char> bytes) {
  if (bytes.empty()) return {};
  std::lock_guard lock(registerMutex);
  SharedRegion r;
  r.size = bytes.size();
  r.data = sealedCopy(bytes, r.fd);
  if (!r.data) {
    char* copy = new char[bytes.size()];  // never freed: the bytes live as long as the process
    std::memcpy(copy, bytes.data(), bytes.size());
    r.data = copy;
  }
  // Past the last slot the copy is still good, only not known as shared.
  if (size_t count = regionCount.load(std::memory_order_relaxed); count < kMaxRegions) {
    regions[count] = r;
    regionCount.store(count + 1, std::memory_order_release);
  }
  return {r.data, r.size};
}

const SharedRegion* FindSharedRegion(const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  size_t count = regionCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const SharedRegion& r = regions[i];
    if (c >= r.data && n <= r.size && static_cast<size_t>(c - r.data) <= r.size - n) return &regions[i];
  }
  return nullptr;
}

}  // namespace platform
