#pragma once
// Building the dispatcher from the configuration record: root certificates, then one upstream
// per configured name.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"

namespace zelvan::dispatcher {

// The dispatcher for config, which it shares (a null config counts as an empty one). The
// certificate files of ca / path are read first, then every upstream is built with
// NewUpstream; the upstreams' connection pools clean themselves on ex. Any failure is
// returned and no dispatcher is made:
//   "caPath2Pool: %w"                     a certificate file cannot be read or holds none
//   "no upstream"                         the upstream map is empty
//   "failed to init upstream %s: %w"      with the upstream's name (the first to fail, in the
//                                         map's order)
// Loading certificates logs "initDispatcher: CA cert loaded" at info on the dispatcher log.
Result<std::shared_ptr<Dispatcher>> InitDispatcher(std::shared_ptr<Config> config,
                                                   const boost::asio::any_io_executor& ex);

}  // namespace zelvan::dispatcher
