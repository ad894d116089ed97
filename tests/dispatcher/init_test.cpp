#include "zelvan-doh-main/dispatcher/init.hpp"

#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "servers/test_pki.hpp"
#include "zelvan-doh-main/dispatcher/ca_pool.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace zelvan::dispatcher {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> chain_of(Error e) {
  std::vector<std::string> out;
  for (; e; e = e.cause()) out.emplace_back(e.message());
  return out;
}

std::size_t certs_in(X509_STORE& pool) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(&pool);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// One PKI and a folder of PEM files for the whole suite: making them runs openssl.
class InitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = test::make_test_pki();
    ASSERT_TRUE(p) << p.error().message();
    pki_ = new test::TestPki(std::move(*p));
    const std::string ca = pki_->ca_pem;
    const std::string server = test::read_file(pki_->server_cert);
    const std::string key = test::read_file(pki_->server_key);
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBroken!!notbase64\n"
                               "-----END CERTIFICATE-----\n";
    const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";
    write("ca.pem", ca);
    // Bad blocks around and between good ones: each bad one is passed over, not the rest.
    write("mixed.pem", "garbage before\n" + broken + key + ca + not_der + "trailing text\n" + server);
    write("no-cert.pem", key + broken + not_der + "just text\n");
    write("empty.pem", "");
  }
  static void TearDownTestSuite() {
    fs::remove_all(pki_->dir);
    delete pki_;
  }
  static std::string path(const std::string& name) { return (pki_->dir / name).string(); }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(pki_->dir / name, std::ios::binary) << text;
  }

  static std::shared_ptr<Config> config_with(std::vector<std::string> ca,
                                             std::vector<std::string> upstream_names) {
    auto c = std::make_shared<Config>();
    c->CA.Path = std::move(ca);
    for (const auto& name : upstream_names) {
      auto u = std::make_shared<BasicServerConfig>();
      u->Addr = "127.0.0.1:53";
      c->Upstream.emplace(name, u);
    }
    return c;
  }

  Result<std::shared_ptr<Dispatcher>> init(std::shared_ptr<Config> c) {
    return InitDispatcher(std::move(c), io_.get_executor());
  }

  static inline test::TestPki* pki_ = nullptr;
  boost::asio::io_context io_;
};

TEST_F(InitTest, CertificateFilesFormThePool) {
  auto one = caPath2Pool({path("ca.pem")});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(certs_in(**one), 1u);

  auto mixed = caPath2Pool({path("mixed.pem"), path("ca.pem")});
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(certs_in(**mixed), 2u) << "the CA (once) and the server certificate";

  auto none = net::new_cert_pool();
  EXPECT_EQ(appendCertsFromPEM(*none, test::read_file(pki_->dir / "no-cert.pem")), 0u);
}

// Every failure of InitDispatcher, with its chain of texts.
TEST_F(InitTest, FailuresWithTheirTextsAndCauses) {
  auto null_record = config_with({}, {});
  null_record->Upstream.emplace("a", nullptr);
  const std::string missing = path("missing.pem");
  struct Row {
    std::string name;
    std::shared_ptr<Config> config;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {
      {"file without certificates", config_with({path("ca.pem"), path("no-cert.pem")}, {"u"}),
       {"caPath2Pool: AppendCertsFromPEM: no certificate was successfully parsed in " +
            path("no-cert.pem"),
        "AppendCertsFromPEM: no certificate was successfully parsed in " + path("no-cert.pem")}},
      {"empty file", config_with({path("empty.pem")}, {"u"}),
       {"caPath2Pool: AppendCertsFromPEM: no certificate was successfully parsed in " +
            path("empty.pem"),
        "AppendCertsFromPEM: no certificate was successfully parsed in " + path("empty.pem")}},
      {"missing file, and no upstreams either", config_with({missing}, {}),
       {"caPath2Pool: ReadFile: open " + missing + ": No such file or directory",
        "ReadFile: open " + missing + ": No such file or directory",
        "open " + missing + ": No such file or directory"}},
      {"a folder", config_with({pki_->dir.string()}, {"u"}),
       {"caPath2Pool: ReadFile: read " + pki_->dir.string() + ": Is a directory",
        "ReadFile: read " + pki_->dir.string() + ": Is a directory",
        "read " + pki_->dir.string() + ": Is a directory"}},
      {"no upstream", config_with({}, {}), {"no upstream"}},
      {"no config at all", nullptr, {"no upstream"}},
      {"upstream without a record", null_record,
       {"failed to init upstream a: no server config", "no server config"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = init(row.config);
    ASSERT_FALSE(d);
    EXPECT_EQ(chain_of(d.error()), row.chain);
  }
}

TEST_F(InitTest, FirstFailingUpstreamIsReportedByName) {
  auto c = config_with({}, {"good"});
  auto bad1 = std::make_shared<BasicServerConfig>();
  bad1->Protocol = "UDP";
  auto bad2 = std::make_shared<BasicServerConfig>();
  bad2->Protocol = "dot";
  c->Upstream.emplace("bad1", bad1);
  c->Upstream.emplace("bad2", bad2);
  auto d = init(c);
  ASSERT_FALSE(d);
  const std::string msg(d.error().message());
  EXPECT_TRUE(msg == "failed to init upstream bad1: unsupport protocol: UDP" ||
              msg == "failed to init upstream bad2: protocol [dot] needs additional argument: "
                     "server_name")
      << msg;
}

TEST_F(InitTest, BuildsEveryUpstreamAndLogsLoadedCertificates) {
  auto sink = std::make_shared<MemorySink>();
  dispatcher_log().set_sink(sink);
  dispatcher_log().set_level(LogLevel::debug);

  auto plain = config_with({}, {"a", "b"});
  auto d = init(plain);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->config, plain) << "the caller's record, not a copy";
  ASSERT_EQ((*d)->upstreams.size(), 2u);
  EXPECT_TRUE((*d)->upstreams.at("a") && (*d)->upstreams.at("b"));
  EXPECT_TRUE(sink->lines().empty()) << "nothing is logged without certificates";

  auto with_ca = config_with({path("mixed.pem")}, {"a"});
  auto dot = std::make_shared<BasicServerConfig>();
  dot->Protocol = "dot";
  dot->Addr = "127.0.0.1:853";
  dot->DoT.ServerName = "dns.test";
  with_ca->Upstream.emplace("tls", dot);
  ASSERT_TRUE(init(with_ca));
  const auto lines = sink->lines();
  dispatcher_log().set_sink(stderr_sink());
  dispatcher_log().set_level(LogLevel::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=\"initDispatcher: CA cert loaded\""), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace zelvan::dispatcher
