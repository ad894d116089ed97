#include "net/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "net/url.hpp"
#include "net/windows_roots.hpp"

namespace zelvan::net {
namespace {

// Our own ex_data slots: Asio uses the SSL and SSL_CTX app data for its verify callback.
void free_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int ssl_key_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return idx;
}

int ctx_client_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

#ifdef _WIN32
// OpenSSL looks for its configuration file, and its default CA file and folder, under the
// folder it was built for, which on Windows is a path any local user may create: a file put
// there could name a module to load or a root to trust. Its configuration is never read: this
// runs before main, ahead of the first use of OpenSSL that would read it.
const bool openssl_started = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#endif

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};

// The name as a host is known by: an address in brackets (as in a URL) is the address, and a
// fully qualified name's final dot goes, since SNI never carries one (RFC 6066) and
// certificates name hosts without it.
std::string_view host_of(std::string_view name) noexcept {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']' &&
      is_ip_literal(name.substr(1, name.size() - 2))) {
    return name.substr(1, name.size() - 2);
  }
  if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.') {
    name.remove_suffix(1);
  }
  return name;
}

}  // namespace

std::string openssl_error_text() {
  std::string out;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

CertPool new_cert_pool() { return CertPool(X509_STORE_new(), X509_STORE_free); }

Result<std::size_t> append_certs_from_pem(X509_STORE& pool, std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return failf("append certs: {}", openssl_error_text());
  std::size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int ok = X509_STORE_add_cert(&pool, cert);
    X509_free(cert);
    if (ok != 1) return failf("append certs: {}", openssl_error_text());
    ++added;
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  if (added == 0) return failf("append certs: no certificate found in PEM data");
  return added;
}

// Called by OpenSSL when a session (TLS 1.3: a ticket, possibly well after the handshake) can
// be kept. Returning 1 keeps OpenSSL's reference for the cache.
int tls_client_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* client = static_cast<TlsClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_client_index()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_key_index()));
  if (client == nullptr || key == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  try {
    client->put_session(*key, session);
  } catch (...) {
    return 0;  // never let an exception cross OpenSSL
  }
  return 1;
}

TlsClient::TlsClient(TlsSettings settings, boost::asio::ssl::context ctx)
    : settings_(std::move(settings)), ctx_(std::move(ctx)) {}

TlsClient::~TlsClient() {
  SSL_CTX_set_ex_data(ctx_.native_handle(), ctx_client_index(), nullptr);
  for (auto& [key, session] : lru_) SSL_SESSION_free(session);
}

Result<std::shared_ptr<TlsClient>> TlsClient::make(TlsSettings settings,
                                                   std::vector<std::string> alpn) {
  boost::system::error_code ec;
#ifdef _WIN32
  if (!openssl_started) return failf("tls: cannot start OpenSSL: {}", openssl_error_text());
#endif
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (settings.root_cas) {
    SSL_CTX_set1_cert_store(native, settings.root_cas.get());
    // Every certificate of a configured pool is trusted as it stands, as the pool's users
    // expect: a private intermediate, or the server's own certificate, ends the chain too.
    // Without the flag OpenSSL accepts only chains that reach a self-signed one.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(native), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
#ifdef _WIN32
    // The system's roots are those of its certificate store, and of a file SSL_CERT_FILE names.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (file != nullptr && *file != '\0' && SSL_CTX_load_verify_file(native, file) != 1) {
      return failf("tls: cannot load {}: {}", file, openssl_error_text());
    }
    add_windows_roots(native);
#else
    if (SSL_CTX_set_default_verify_paths(native) != 1) {
      return failf("tls: cannot load system roots: {}", openssl_error_text());
    }
#endif
  }
  SSL_CTX_set_verify(native, settings.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      if (p.empty() || p.size() > 255) return failf("tls: invalid ALPN protocol \"{}\"", p);
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return failf("tls: cannot set ALPN: {}", openssl_error_text());
    }
  }
  if (settings.session_cache_size > 0) {
    // Sessions live in our cache only: OpenSSL's internal client store is never consulted.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, tls_client_new_session);
  } else {
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  }
  std::shared_ptr<TlsClient> client(new TlsClient(std::move(settings), std::move(ctx)));
  SSL_CTX_set_ex_data(client->ctx_.native_handle(), ctx_client_index(), client.get());
  return client;
}

Result<void> TlsClient::prepare(SSL* ssl, std::string_view server_name) {
  const std::string name(
      host_of(server_name.empty() ? std::string_view(settings_.server_name) : server_name));
  const bool ip = is_ip_literal(name);
  // RFC 6066: SNI carries host names only, never address literals.
  if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return failf("tls: cannot set server name \"{}\": {}", name, openssl_error_text());
  }
  if (!settings_.insecure_skip_verify) {
    if (name.empty()) return failf("tls: either server name or insecure skip verify must be set");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return failf("tls: cannot verify for \"{}\": {}", name, openssl_error_text());
  }
  if (settings_.session_cache_size == 0) return {};
  if (SSL_set_ex_data(ssl, ssl_key_index(), new std::string(name)) != 1) {
    return failf("tls: {}", openssl_error_text());
  }
  if (SSL_SESSION* session = get_session(name)) {
    const int ok = SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
    if (ok != 1) ERR_clear_error();  // resumption is an optimisation: go on without it
  }
  return {};
}

void TlsClient::put_session(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      old = it->second->second;
      it->second->second = session;
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      lru_.emplace_front(key, session);
      index_.emplace(key, lru_.begin());
      if (lru_.size() > settings_.session_cache_size) {
        old = lru_.back().second;
        index_.erase(lru_.back().first);
        lru_.pop_back();
      }
    }
  }
  if (old != nullptr) SSL_SESSION_free(old);
}

SSL_SESSION* TlsClient::get_session(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  SSL_SESSION* session = it->second->second;
  SSL_SESSION_up_ref(session);
  return session;
}

std::size_t TlsClient::cached_sessions() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace zelvan::net
