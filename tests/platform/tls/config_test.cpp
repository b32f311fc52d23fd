// Key pairs read from files: what is refused before or while it is read.
#include "platform/tls/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/curl.hpp"

using namespace std::chrono_literals;

namespace {

// Directory holding the certificate and key used by the cases that are expected to load.
const std::string kIdentity = VORNAX_SOURCE_DIR "/src/main/identity/";

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(KeyPairFromFiles, ReadsOnlySmallRegularFiles) {
  testsupport::TempDir dir;
  const std::string cert = kIdentity + "cert.pem";
  const std::string key = kIdentity + "key.pem";
  const std::string fifo = dir.path + "/fifo";
  // A FIFO gives no data until a writer opens it, so a read would wait; it is expected to be
  // refused by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A real certificate padded past the limit with PEM comments.
  std::ifstream in(cert);
  std::string padded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Pads to exactly 1048577 bytes, one past the limit. The subtraction is unsigned, so this relies
  // on cert.pem being smaller than that.
  padded += std::string((1 << 20) + 1 - padded.size(), '\n');
  const std::string big = dir.path + "/big.pem";
  writeFile(big, padded);
  const std::string edge = dir.path + "/edge.pem";
  // The first 1048576 bytes: exactly at the limit, a valid certificate followed by newlines, and
  // expected to load.
  writeFile(edge, padded.substr(0, 1 << 20));
  const std::string text = dir.path + "/text.pem";
  writeFile(text, "not a certificate\n");

  struct Case {
    std::string certFile;
    std::string keyFile;
    std::string error;  // empty: the pair loads
  };
  const Case cases[] = {
      {cert, key, ""},
      {edge, key, ""},
      {text, key, "tls: failed to find any PEM data in certificate input"},
      {big, key, "read " + big + ": larger than 1048576 bytes"},
      {cert, "/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, key, "read " + fifo + ": not a regular file"},
      {dir.path, key, "read " + dir.path + ": not a regular file"},
      {dir.path + "/none", key, "open " + dir.path + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each load runs on a thread of its own so that a blocking read can be noticed. c is captured
    // by reference and stays alive because get() below waits before the loop moves on.
    auto pending = std::async(std::launch::async, [&] { return platform::tls::KeyPair::FromFiles(c.certFile, c.keyFile); });
    if (pending.wait_for(20s) != std::future_status::ready) {
      // A read that waits for a writer: give it one, so that the test ends.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.certFile << " " << c.keyFile << ": the read did not end";
    }
    // get() still waits for the result, so a load that never ends keeps the test here after the
    // failure is recorded.
    auto pair = pending.get();
    if (c.error.empty()) {
      EXPECT_TRUE(pair) << c.certFile << ": " << pair.error().message();
    } else {
      ASSERT_FALSE(pair) << c.certFile << " " << c.keyFile;
      EXPECT_EQ(pair.error().message(), c.error);
    }
  }
}

}  // namespace
