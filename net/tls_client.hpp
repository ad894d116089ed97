#pragma once
// TLS client settings shared by the DoT and DoH transports: one TlsClient per upstream, built
// at start-up, owning the ssl::context its connections share and the upstream's own
// least-recently-used session cache used for resumption.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace zelvan::net {

// A pool of trusted certificates (an OpenSSL store); shared, read-only once built.
using CertPool = std::shared_ptr<X509_STORE>;

// An empty pool.
CertPool new_cert_pool();

// Adds every certificate of a PEM text to pool; gives how many were added. A text without any
// certificate is an error.
Result<std::size_t> append_certs_from_pem(X509_STORE& pool, std::string_view pem);

struct TlsSettings {
  // SNI and the name the certificate must carry. Empty: the user of the settings names the
  // server per connection (the HTTP client takes the URL's host).
  std::string server_name = {};
  // Trusted roots; null means the system's.
  CertPool root_cas = {};
  // Accept any certificate.
  bool insecure_skip_verify = false;
  // Sessions kept for resumption, one per server name.
  std::size_t session_cache_size = 64;
};

class TlsClient {
 public:
  // alpn: protocols offered in preference order (e.g. "h2", "http/1.1"); empty offers none.
  static Result<std::shared_ptr<TlsClient>> make(TlsSettings settings,
                                                 std::vector<std::string> alpn = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  boost::asio::ssl::context& context() noexcept { return ctx_; }
  const TlsSettings& settings() const noexcept { return settings_; }

  // Readies a new connection's SSL object before its handshake: SNI and certificate name
  // checks for server_name (the settings' name when empty), and a cached session to resume.
  Result<void> prepare(SSL* ssl, std::string_view server_name = {});

  // Sessions currently cached (for tests and diagnostics).
  std::size_t cached_sessions() const;

 private:
  TlsClient(TlsSettings settings, boost::asio::ssl::context ctx);

  friend int tls_client_new_session(SSL* ssl, SSL_SESSION* session);
  void put_session(const std::string& key, SSL_SESSION* session);  // takes ownership
  SSL_SESSION* get_session(const std::string& key);                // new reference or null

  TlsSettings settings_;
  boost::asio::ssl::context ctx_;

  // LRU: most recently used at the front. Guarded by mu_; holds one reference per session.
  mutable std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;
};

// Text of the most recent OpenSSL error (and clears the queue), for error messages.
std::string openssl_error_text();

}  // namespace zelvan::net
