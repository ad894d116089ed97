#pragma once
// A throw-away certificate authority for tests: a CA and a server certificate it signed, made
// with the openssl command line in a fresh temporary folder.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/tls_client.hpp"

namespace zelvan::test {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // PEM
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM, unencrypted
  std::string ca_pem;

  // A pool holding only this CA.
  net::CertPool pool() const;
};

// names and ips become the server certificate's subjectAltName entries.
Result<TestPki> make_test_pki(std::vector<std::string> names = {"dns.test", "localhost"},
                              std::vector<std::string> ips = {"127.0.0.1", "::1"});

// A fresh empty folder under the system's temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix);

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);

}  // namespace zelvan::test
