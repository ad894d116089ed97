/*
 * Builds one upstream from its server configuration. NewUpstream fills the wrapper's concurrency
 * setting, client-subnet settings, IP and domain policies and deduplicate flag, then asks
 * new_basic_upstream for the transport chosen by protocol. The udp, tcp and dot transports share
 * one upstreamCommon shape: a dialer, message read and write functions, and a pool from
 * newConnPool that runs on the executor. DoH is built by newDoHUpstream and takes no executor.
 * Each step returns its error at once with a prefix naming the step, so a partly built upstream is
 * never handed back.
 */
#include "zelvan-doh-main/dispatcher/new_upstream.hpp"

#include <string>

#include "zelvan-doh-main/dispatcher/conn_pool.hpp"
#include "zelvan-doh-main/dispatcher/dialers.hpp"
#include "zelvan-doh-main/dispatcher/ecs.hpp"
#include "zelvan-doh-main/dispatcher/policy.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;

namespace {

// The message is the prefix followed by the cause's own text, and the cause stays wrapped inside.
Error wrapv(const Error& cause, std::string_view prefix) {
  return Error::wrap(cause, "{}{}", prefix, cause);
}

// The pool of idle tcp or dot connections; none for an idle time-out of 0.
Result<std::shared_ptr<connPool>> idle_pool(const asio::any_io_executor& ex,
                                            std::uint64_t idle_seconds) {
  // A null pool with no error; the caller stores the null pointer like any other result.
  if (idle_seconds == 0) return std::shared_ptr<connPool>();
  // Beyond the largest positive nanosecond count the time-out is no time at all, which the
  // pool refuses.
  const connPool::clock::duration ttl = idle_seconds > kMaxIdleTimeoutSeconds
                                            ? connPool::clock::duration::zero()
                                            : std::chrono::seconds(idle_seconds);
  return newConnPool(ex, kConnPoolSize, ttl, kConnPoolCleanerInterval);
}

net::TlsSettings tls_settings(const BasicServerConfig& c, const net::CertPool& rootCAs,
                              std::string server_name) {
  // Every TLS transport takes its roots and skip-verify flag from here; only the server name
  // differs, and the session cache size is fixed.
  return {.server_name = std::move(server_name),
          .root_cas = rootCAs,
          .insecure_skip_verify = c.InsecureSkipVerify,
          .session_cache_size = 64};
}

Result<std::shared_ptr<Upstream>> new_udp(const BasicServerConfig& c,
                                          const asio::any_io_executor& ex) {
  auto u = std::make_shared<upstreamCommon>();
  u->dialNewConn = newUDPConnDialer(c.Addr, kUpstreamDialTimeout);  // socks5 never applies
  u->writeMsg = udp_write_msg;
  u->readMsg = udp_read_msg;
  u->tryWriteMsg = udp_try_write_msg;
  u->tryReadMsg = udp_try_read_msg;
  // These two fields and the try-read and try-write functions are set only for udp; tcp and dot do
  // not set them.
  u->dropMismatched = true;
  u->dialNeverWaits = udpDialNeverWaits(c.Addr);
  // Unlike tcp and dot, udp always gets a pool, with the fixed kUDPConnTTL rather than a
  // configured idle time-out.
  auto pool = newConnPool(ex, kConnPoolSize, kUDPConnTTL, kConnPoolCleanerInterval);
  if (!pool) return fail(pool.error());
  u->cp = std::move(*pool);
  return u;
}

Result<std::shared_ptr<Upstream>> new_tcp(const BasicServerConfig& c,
                                          const asio::any_io_executor& ex) {
  // The dial function is built first, so a bad address or socks5 setting fails before any upstream
  // or pool exists.
  auto dial = getUpstreamDialTCPFunc("tcp", c.Addr, c.Socks5, kUpstreamDialTimeout);
  if (!dial) return fail(wrapv(dial.error(), "failed to init dialer: "));
  auto u = std::make_shared<upstreamCommon>();
  u->dialNewConn = newTCPConnDialer(std::move(*dial));
  u->writeMsg = tcp_write_msg;
  u->readMsg = tcp_read_msg;
  auto pool = idle_pool(ex, c.TCP.IdleTimeout);
  if (!pool) return fail(pool.error());
  u->cp = std::move(*pool);
  return u;
}

Result<std::shared_ptr<Upstream>> new_dot(const BasicServerConfig& c, const net::CertPool& rootCAs,
                                          const asio::any_io_executor& ex) {
  // Checked before the dialer is built, so a missing server_name is reported even when the address
  // is also bad.
  if (c.DoT.ServerName.empty()) {
    return failf("protocol [{}] needs additional argument: server_name", c.Protocol);
  }
  auto dial = getUpstreamDialTCPFunc("tcp", c.Addr, c.Socks5, kUpstreamDialTimeout);
  if (!dial) return fail(wrapv(dial.error(), "failed to init dialer: "));
  auto tls = net::TlsClient::make(tls_settings(c, rootCAs, c.DoT.ServerName));
  if (!tls) return fail(wrapv(tls.error(), "failed to init tls client: "));
  auto u = std::make_shared<upstreamCommon>();
  // The dial time-out goes both to the TCP dial function and to the DoT dialer.
  u->dialNewConn = newDoTConnDialer(std::move(*dial), std::move(*tls), kUpstreamDialTimeout);
  u->writeMsg = dot_write_msg;
  u->readMsg = dot_read_msg;
  auto pool = idle_pool(ex, c.DoT.IdleTimeout);
  if (!pool) return fail(pool.error());
  u->cp = std::move(*pool);
  return u;
}

Result<std::shared_ptr<Upstream>> new_doh(const BasicServerConfig& c,
                                          const net::CertPool& rootCAs) {
  // Checked before anything is built, like server_name for dot.
  if (c.DoH.URL.empty()) return failf("protocol [{}] needs additional argument: url", c.Protocol);
  // No server name: the HTTP client takes the URL's host.
  net::TlsSettings tls = tls_settings(c, rootCAs, {});
  auto dial = getUpstreamDialContextFunc("tcp", c.Addr, c.Socks5);
  if (!dial) return fail(wrapv(dial.error(), "failed to init dialContext: "));
  // The connections run on the thread of the query that needs one, which is the thread that
  // reads the queries: handing every request and reply over to another thread cost more CPU
  // per query than the second thread gave back.
  auto doh = newDoHUpstream(c.DoH.URL, std::move(*dial), std::move(tls), DoHOptions{});
  if (!doh) return fail(wrapv(doh.error(), "failed to init DoH: "));
  // No pool is made here; the DoH upstream is returned as the shared Upstream type.
  return std::shared_ptr<Upstream>(std::move(*doh));
}

// The transport by protocol; "" is udp, and the text is compared exactly.
Result<std::shared_ptr<Upstream>> new_basic_upstream(
    const BasicServerConfig& c, const net::CertPool& rootCAs, const asio::any_io_executor& ex) {
  // Matching is case-sensitive: "UDP" or "DoH" gives "unsupport protocol".
  if (c.Protocol.empty() || c.Protocol == "udp") return new_udp(c, ex);
  if (c.Protocol == "tcp") return new_tcp(c, ex);
  if (c.Protocol == "dot") return new_dot(c, rootCAs, ex);
  if (c.Protocol == "doh") return new_doh(c, rootCAs);
  return failf("unsupport protocol: {}", c.Protocol);
}

}  // namespace

Result<std::shared_ptr<upstream>> NewUpstream(const std::shared_ptr<BasicServerConfig>& config,
                                              const net::CertPool& rootCAs,
                                              const asio::any_io_executor& ex) {
  // A null record is an error here, while InitDispatcher treats a null config as an empty one.
  if (!config) return failf("no server config");
  const BasicServerConfig& c = *config;

  auto u = std::make_shared<upstream>();
  // bk stays empty unless MaxConcurrentQueries is above 0.
  if (c.MaxConcurrentQueries > 0) u->bk.emplace(c.MaxConcurrentQueries);

  // ECS, then IP policies, then domain policies load in this order, and the first failure is the
  // one reported.
  if (!c.EDNS0.ClientSubnet.empty()) {
    auto ecs = newEDNS0SubnetFromStr(c.EDNS0.ClientSubnet);
    if (!ecs) return fail(Error::wrap(ecs.error(), "invaild ecs, {}", ecs.error()));
    u->edns0.clientSubnet = std::move(*ecs);
  }
  u->edns0.overwriteECS = c.EDNS0.OverwriteECS;

  if (!c.Policies.IP.empty()) {
    auto ip = newIPPolicies(c.Policies.IP);
    if (!ip) return fail(Error::wrap(ip.error(), "failed to load ip policies, {}", ip.error()));
    u->policies.ip = std::move(*ip);
  }
  if (!c.Policies.Domain.empty()) {
    auto domain = newDomainPolicies(c.Policies.Domain);
    if (!domain) {
      return fail(Error::wrap(domain.error(), "failed to load domain policies, {}", domain.error()));
    }
    u->policies.domain = std::move(*domain);
  }
  // These flags are copied whether or not any policy list was loaded.
  u->policies.checkCNAME = c.Policies.CheckCNAME;
  u->policies.denyUnhandlableTypes = c.Policies.DenyUnhandlableTypes;
  u->policies.denyErrorRcode = c.Policies.DenyErrorRcode;
  u->policies.denyEmptyIPReply = c.Policies.DenyEmptyIPReply;
  u->deduplicate = c.Deduplicate;

  // The transport comes last, so no pool or dialer is made when the settings above fail to load.
  auto basic = new_basic_upstream(c, rootCAs, ex);
  if (!basic) return fail(basic.error());
  u->basicUpstream = std::move(*basic);
  return u;
}

}  // namespace zelvan::dispatcher
