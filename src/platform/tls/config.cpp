#include "platform/tls/config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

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

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::error_code(errno, std::system_category()).message());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
