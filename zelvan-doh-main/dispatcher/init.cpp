// Placeholder until the dispatcher initialisation lands: the tray program builds and its
// start-up paths run, ending on the "failed to init dispatcher" path.

#include "zelvan-doh-main/dispatcher/init.hpp"

namespace zelvan::dispatcher {

Result<std::shared_ptr<Dispatcher>> InitDispatcher(std::shared_ptr<Config>) {
  return failf("InitDispatcher: not built yet");
}

}  // namespace zelvan::dispatcher
