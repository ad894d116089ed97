#pragma once
// Building the dispatcher from the configuration record: root certificates, then one upstream
// per configured name.

#include <memory>

#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"

namespace zelvan::dispatcher {

// The dispatcher for config, which it shares; any failure (certificates, an upstream) is
// returned and nothing is served.
Result<std::shared_ptr<Dispatcher>> InitDispatcher(std::shared_ptr<Config> config);

}  // namespace zelvan::dispatcher
