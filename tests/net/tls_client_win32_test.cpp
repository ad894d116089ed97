// OpenSSL looks for its configuration and its default roots under the folder it was built for,
// which on Windows any local user may create. OpenSSL reads its configuration once, at its
// first use in the process; OPENSSL_CONF stands in for a file put there.

// wincrypt.h before OpenSSL: OpenSSL's headers then take back the names that it defines.
#include <windows.h>
#include <wincrypt.h>

#include "net/tls_client.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan::net {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed CA of its own.
X509Ptr make_ca(const char* name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  X509Ptr cert(X509_new(), &X509_free);
  if (!key || !cert) return X509Ptr(nullptr, &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return X509Ptr(nullptr, &X509_free);
  return cert;
}

bool store_holds(SSL_CTX* ctx, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

// One certificate in one of the machine's stores, for the length of a test. only_for: the one
// purpose Windows allows it for (its enhanced key usage property, as the root program sets it).
class InMachineStore {
 public:
  InMachineStore(const wchar_t* name, X509* cert, const char* only_for = nullptr)
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name)) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    PCCERT_CONTEXT made = len > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, der, len) : nullptr;
    OPENSSL_free(der);
    if (store_ == nullptr || made == nullptr || (only_for != nullptr && !allow_only(made, only_for))) {
      if (made != nullptr) CertFreeCertificateContext(made);
      return;
    }
    CertAddCertificateContextToStore(store_, made, CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    CertFreeCertificateContext(made);
    // Written out now, for the store that the code under test opens of its own.
    if (added_ != nullptr && !CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      CertDeleteCertificateFromStore(added_);
      added_ = nullptr;
    }
  }
  ~InMachineStore() {
    if (added_ != nullptr) {
      CertDeleteCertificateFromStore(added_);
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  InMachineStore(const InMachineStore&) = delete;
  InMachineStore& operator=(const InMachineStore&) = delete;
  bool ok() const { return added_ != nullptr; }

 private:
  static bool allow_only(PCCERT_CONTEXT cert, const char* oid) {
    char* ids[] = {const_cast<char*>(oid)};
    CERT_ENHKEY_USAGE usage{1, ids};
    DWORD len = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &len)) {
      return false;
    }
    std::vector<BYTE> der(len);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, der.data(), &len)) {
      return false;
    }
    CRYPT_DATA_BLOB blob{len, der.data()};
    return CertSetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob);
  }

  HCERTSTORE store_;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(TlsClientWindows, NoOpenSslConfigurationAndTheRootsOfTheSystemAndSslCertFile) {
  const fs::path dir = fs::temp_directory_path() / ("zelvan-tls-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  // A configuration that, read, would set an option on every context; named before anything
  // in this test uses OpenSSL.
  const fs::path conf = dir / "openssl.cnf";
  std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                         "[tls]\nOptions = NoRenegotiation\n";
  _putenv_s("OPENSSL_CONF", conf.string().c_str());
  auto ca = make_ca("zelvan test root");
  ASSERT_TRUE(ca);
  const fs::path pem = dir / "ca.pem";
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(pem.string().c_str(), "w"), &BIO_free);
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), ca.get()), 1);
  }
  _putenv_s("SSL_CERT_FILE", pem.string().c_str());

  auto client = TlsClient::make({});
  ASSERT_TRUE(client) << client.error().message();
  SSL_CTX* ctx = (*client)->context().native_handle();
  EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0u) << "a configuration file was read";
  EXPECT_TRUE(store_holds(ctx, ca.get())) << "SSL_CERT_FILE names a root";

  _putenv_s("SSL_CERT_FILE", (dir / "missing.pem").string().c_str());
  auto missing = TlsClient::make({});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing.pem"), std::string::npos) << missing.error().message();

  _putenv_s("OPENSSL_CONF", "");
  _putenv_s("SSL_CERT_FILE", "");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// After the test above: that one needs to be the first use of OpenSSL in the process.
// Windows trusts the public roots it fetched into the machine's third-party store as it trusts
// those of "ROOT", none that a "Disallowed" store holds, and for servers only those it allows
// for server authentication.
TEST(TlsClientWindows, TheMachinesThirdPartyRootsAndNoneThatWindowsDistrusts) {
  auto third_party = make_ca("zelvan third-party root");
  auto distrusted = make_ca("zelvan distrusted root");
  auto for_mail = make_ca("zelvan mail-only root");
  auto for_servers = make_ca("zelvan server-only root");
  ASSERT_TRUE(third_party && distrusted && for_mail && for_servers);
  InMachineStore fetched(L"AuthRoot", third_party.get());
  InMachineStore also_fetched(L"AuthRoot", distrusted.get());
  InMachineStore refused(L"Disallowed", distrusted.get());
  InMachineStore mail_only(L"AuthRoot", for_mail.get(), szOID_PKIX_KP_EMAIL_PROTECTION);
  InMachineStore servers_only(L"AuthRoot", for_servers.get(), szOID_PKIX_KP_SERVER_AUTH);
  ASSERT_TRUE(fetched.ok() && also_fetched.ok() && refused.ok() && mail_only.ok() &&
              servers_only.ok())
      << GetLastError();

  auto client = TlsClient::make({});
  ASSERT_TRUE(client) << client.error().message();
  SSL_CTX* ctx = (*client)->context().native_handle();
  EXPECT_TRUE(store_holds(ctx, third_party.get()));
  EXPECT_FALSE(store_holds(ctx, distrusted.get()));
  EXPECT_FALSE(store_holds(ctx, for_mail.get()));
  EXPECT_TRUE(store_holds(ctx, for_servers.get()));
}

}  // namespace
}  // namespace zelvan::net
