#ifdef _WIN32

// wincrypt.h before OpenSSL: OpenSSL's headers then take back the names that it defines.
#include <windows.h>
#include <wincrypt.h>

#include "net/windows_roots.hpp"

#include <openssl/x509.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// Windows can allow a root for some purposes only (its enhanced key usage property, set by the
// root program or an administrator): such a root is a TLS root only when server authentication
// is one of them. No property at all means every purpose.
bool allowed_for_servers(const CERT_CONTEXT& cert) {
  constexpr DWORD flags = CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG;
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(&cert, flags, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(&cert, flags, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // All purposes, or none: the error code tells which.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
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
    if (!allowed_for_servers(cert)) return;
    const unsigned char* der = cert.pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert.cbCertEncoded));
    if (x509 == nullptr) return;
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  };
  // "ROOT" as the user sees it: the user's, the machine's and the machine's third-party roots
  // ("AuthRoot", where Windows keeps the public roots it fetched from its trust list). AuthRoot
  // is read on its own as well, for a system whose view leaves it out (Wine's does).
  for_each_cert(CertOpenSystemStoreW(0, L"ROOT"), add);
  for_each_cert(open_machine_store(L"AuthRoot"), add);
  return added;
}

}  // namespace zelvan::net

#endif  // _WIN32
