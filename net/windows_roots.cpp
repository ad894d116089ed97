#ifdef _WIN32

// wincrypt.h before OpenSSL: OpenSSL's headers then take back the names that it defines.
#include <windows.h>
#include <wincrypt.h>

#include "net/windows_roots.hpp"

#include <openssl/x509.h>

#include <set>
#include <string>

namespace zelvan::net {
namespace {

using Encoded = std::basic_string<BYTE>;

template <typename F>
void for_each_cert(HCERTSTORE store, F&& f) {
  if (store == nullptr) return;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    f(*cert);
  }
  CertCloseStore(store, 0);
}

HCERTSTORE open_machine_store(const wchar_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                       CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                           CERT_STORE_OPEN_EXISTING_FLAG,
                       name);
}

}  // namespace

int add_windows_roots(SSL_CTX* ctx) {
  // What Windows distrusts stays out, even where a root store still holds it.
  std::set<Encoded> distrusted;
  auto distrust = [&](const CERT_CONTEXT& cert) {
    distrusted.emplace(cert.pbCertEncoded, cert.cbCertEncoded);
  };
  for_each_cert(CertOpenSystemStoreW(0, L"Disallowed"), distrust);
  for_each_cert(open_machine_store(L"Disallowed"), distrust);

  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  auto add = [&](const CERT_CONTEXT& cert) {
    if (distrusted.contains(Encoded(cert.pbCertEncoded, cert.cbCertEncoded))) return;
    const unsigned char* der = cert.pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert.cbCertEncoded));
    if (x509 == nullptr) return;
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  };
  // "ROOT" as the user sees it (the machine's roots included), and the machine's third-party
  // roots ("AuthRoot"), where Windows keeps the public roots it has fetched from its trust list
  // and which its own chain building trusts alike.
  for_each_cert(CertOpenSystemStoreW(0, L"ROOT"), add);
  for_each_cert(open_machine_store(L"AuthRoot"), add);
  return added;
}

}  // namespace zelvan::net

#endif  // _WIN32
