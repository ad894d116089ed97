#pragma once
// A real unbound for tests: started on a free loopback port with a generated configuration
// that answers only from local data (no recursion), serving UDP and TCP, and with a
// certificate also DNS over TLS and DNS over HTTPS (HTTP/2, path /dns-query) on ports of
// their own; stopped and cleaned up by the destructor.
//
//   auto unbound = test::Unbound::start({.local_data = {"a.example. 300 IN A 192.0.2.1"}});
//   ASSERT_TRUE(unbound) << unbound.error().message();
//   query 127.0.0.1:(*unbound)->port()

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "servers/ports.hpp"

namespace zelvan::test {

struct UnboundOptions {
  // Records in presentation form, one per entry ("name ttl class type rdata"). Every other
  // name gets an authoritative NXDOMAIN (the root is a static local zone).
  std::vector<std::string> local_data;
  // Further lines for the server: section, e.g. "tcp-idle-timeout: 200".
  std::vector<std::string> server_lines;
  // PEM files of the server certificate (chain) and its key; both set: DoT and DoH as well.
  std::string tls_cert = {};
  std::string tls_key = {};
};

class Unbound {
 public:
  static Result<std::unique_ptr<Unbound>> start(const UnboundOptions& options);
  ~Unbound();
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:port"
  std::string address() const;
  // DoT and DoH ports; 0 without a certificate.
  std::uint16_t tls_port() const noexcept { return tls_port_; }
  std::uint16_t https_port() const noexcept { return https_port_; }
  // What unbound wrote to its standard output and error so far.
  std::string log() const;

 private:
  Unbound() = default;

  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t https_port_ = 0;
  pid_t pid_ = -1;
};

// Whether the unbound program is installed; tests skip when it is not.
bool unbound_available();

}  // namespace zelvan::test
