/*
 * Builds the dispatcher from a configuration. It loads the root certificates when a ca path is
 * given, then builds one upstream for each configured name, all sharing those roots and the
 * executor, and stops at the first error.
 */
#include "zelvan-doh-main/dispatcher/init.hpp"

#include "zelvan-doh-main/dispatcher/ca_pool.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"
#include "zelvan-doh-main/dispatcher/new_upstream.hpp"

namespace zelvan::dispatcher {

Result<std::shared_ptr<Dispatcher>> InitDispatcher(
    std::shared_ptr<Config> config, const boost::asio::any_io_executor& ex) {
  if (!config) config = std::make_shared<Config>();
  auto d = std::make_shared<Dispatcher>(config);

  // Certificates first: a bad ca entry is reported even when there are no upstreams either.
  net::CertPool roots;
  if (!config->CA.Path.empty()) {
    auto pool = caPath2Pool(config->CA.Path);
    if (!pool) return fail(Error::wrap(pool.error(), "caPath2Pool: {}", pool.error()));
    roots = std::move(*pool);
    dispatcher_log().info("initDispatcher: CA cert loaded");
  }

  if (config->Upstream.empty()) return failf("no upstream");
  for (const auto& [name, record] : config->Upstream) {
    // Every upstream gets the same roots; with no ca path they stay default-constructed.
    auto u = NewUpstream(record, roots, ex);
    if (!u) return fail(Error::wrap(u.error(), "failed to init upstream {}: {}", name, u.error()));
    d->upstreams.emplace(name, std::move(*u));
  }
  return d;
}

}  // namespace zelvan::dispatcher
