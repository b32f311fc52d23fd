#include "platform/tls/config.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/tls/config_internal.hpp"

namespace platform::tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<BIO, BioFree> memoryBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<detail::X509Ptr> readCertificates(std::string_view pem) {
  std::vector<detail::X509Ptr> certs;
  auto bio = memoryBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();  // the read that ends the loop queues a "no start line" error
  return certs;
}

// Certificates and keys are small: a larger file is not one of them.
constexpr int64_t kMaxPEMFile = 1 << 20;

std::string systemError(int err) { return std::error_code(err, std::system_category()).message(); }

// Reads a certificate or key file: a regular file of at most kMaxPEMFile
// bytes. Devices, FIFOs and directories are refused before they are opened
// (opening some devices acts on them); the open does not wait (a FIFO with
// no writer would hold it), and what was opened is checked again.
Result<std::string> readFile(const std::string& path) {
  if (struct stat named; ::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    return Fail("read " + path + ": not a regular file");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + systemError(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + systemError(errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  if (st.st_size > kMaxPEMFile) return Fail("read " + path + ": larger than " + std::to_string(kMaxPEMFile) + " bytes");
  // The file may grow while it is read: the limit holds for what is read.
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + systemError(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(text.size()) > kMaxPEMFile) {
      return Fail("read " + path + ": larger than " + std::to_string(kMaxPEMFile) + " bytes");
    }
  }
  return text;
}

}  // namespace

std::string OpenSSLErrorText(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<KeyPair> KeyPair::FromPEM(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto data = std::make_shared<detail::KeyPairData>();
  data->chain = readCertificates(certPEM);
  if (data->chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto bio = memoryBio(keyPEM);
  data->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!data->key) return Fail("tls: failed to find any PEM data in key input: " + OpenSSLErrorText("no key"));
  if (X509_check_private_key(data->chain.front().get(), data->key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  KeyPair pair;
  pair.data_ = std::move(data);
  return pair;
}

Result<KeyPair> KeyPair::FromFiles(const std::string& certFile, const std::string& keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = readFile(keyFile);
  if (!key) return std::unexpected(key.error());
  return FromPEM(*cert, *key);
}

CertPool::CertPool() : data_(std::make_shared<detail::CertPoolData>()) {}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = readCertificates(pem);
  bool added = !certs.empty();
  for (auto& c : certs) data_->certs.push_back(std::move(c));
  return added;
}

size_t CertPool::Size() const { return data_->certs.size(); }

}  // namespace platform::tls
