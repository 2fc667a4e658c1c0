/*
 * Builds the listener's TLS context from two PEM files, returning an error at the first step that
 * fails, so a caller gets a complete context or none. The certificate goes in before the key
 * because the key is checked against it. OpenSSL keeps its errors in a queue per thread, which the
 * code empties before it starts and after expected failures, so that an old entry is not taken for
 * the cause of a later one.
 */
#include "proxy/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "base/strings.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brivel::proxy {
namespace {

// Reports the earliest queued error, usually the one closest to the cause, and drops the rest.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Chooses "h2" when the client offers it, then "http/1.1"; without a common
// protocol the handshake goes on without ALPN, as most servers do.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  // ALPN wire format: each name follows its length, 2 for "h2" and 8 for "http/1.1". The order is
  // our preference. The list is static because the selected name can point into it after the
  // callback returns.
  static const unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a match this call still sets selected to a fallback, so *out is written only on a real
  // agreement.
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> ConfigureTLS(bool enabled, const std::string& certFile,
                                                                 const std::string& keyFile, bool,
                                                                 const std::vector<std::string>&) {
  // A null pointer here is a success, distinct from the errors below.
  if (!enabled) return std::shared_ptr<boost::asio::ssl::context>();
  if (certFile.empty() || keyFile.empty()) {
    return Error("TLS is enabled but certificate or key file paths are not specified");
  }
  auto certPEM = ReadFile(certFile);
  if (!certPEM) return certPEM.error();
  auto keyPEM = ReadFile(keyFile);
  if (!keyPEM) return keyPEM.error();

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();

  // The chain: every CERTIFICATE block, leaf first.
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certPEM->data(), static_cast<int>(certPEM->size())),
                                                    BIO_free);
  // The read leaves certBio just past the first certificate, which is where the loop below picks
  // up the rest of the chain.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!leaf) {
    ERR_clear_error();
    return Error("tls: failed to find any PEM data in certificate input");
  }
  // The context takes its own reference, so leaf still frees ours.
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) return Errorf("tls: {}", opensslError());
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns extra; only a refused certificate is ours to free.
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) {
      X509_free(extra);
      return Errorf("tls: {}", opensslError());
    }
  }
  ERR_clear_error();  // the loop ends on "no start line"

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())),
                                                   BIO_free);
  // PKCS #1 RSA, PKCS #8 and SEC 1 EC keys all read through this one call.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Error("tls: failed to find any PEM data in key input");
  }
  // The second call compares the key with the leaf installed above, so a mismatched pair fails
  // here and not at the first handshake.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  return ctx;
}

}  // namespace brivel::proxy
