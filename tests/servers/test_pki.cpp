#include "test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelvan::test {
namespace {

Result<void> run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0) return failf("command failed ({}): {}", rc, cmd);
  return {};
}

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = mkdtemp(tmpl.data());
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

net::CertPool TestPki::pool() const {
  auto pool = net::new_cert_pool();
  (void)net::append_certs_from_pem(*pool, ca_pem);
  return pool;
}

Result<TestPki> make_test_pki(std::vector<std::string> names, std::vector<std::string> ips) {
  TestPki pki;
  pki.dir = make_temp_dir("zelvan-pki-");
  if (pki.dir.empty()) return failf("cannot make a temporary folder");
  const auto d = pki.dir.string();
  pki.ca_cert = pki.dir / "ca.pem";
  pki.server_cert = pki.dir / "server.pem";
  pki.server_key = pki.dir / "server.key";

  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  {
    std::ofstream ext(pki.dir / "ext.cnf");
    ext << "subjectAltName=" << san << "\n"
        << "extendedKeyUsage=serverAuth\n"
        << "keyUsage=critical,digitalSignature\n";
  }
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  if (auto r = run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -days 2 -subj '/CN=Zelvan Test CA'"
                   " -addext basicConstraints=critical,CA:TRUE"
                   " -addext keyUsage=critical,keyCertSign,cRLSign");
      !r) {
    return fail(r.error());
  }
  if (auto r = run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
                   "/server.csr -subj '/CN=" + (names.empty() ? std::string("test") : names[0]) +
                   "'");
      !r) {
    return fail(r.error());
  }
  if (auto r = run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                   "/ext.cnf");
      !r) {
    return fail(r.error());
  }
  pki.ca_pem = read_file(pki.ca_cert);
  if (pki.ca_pem.empty()) return failf("no CA certificate written in {}", d);
  return pki;
}

}  // namespace zelvan::test
