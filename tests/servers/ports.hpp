#pragma once
// Ports for test peers that a child process, or a peer coming back, binds later.

#include <cstdint>

#include "common/error.hpp"

namespace zelvan::test {

// A port below the range the kernel hands out to sockets bound to port 0 and to outgoing
// connections (a port there is taken only by those who ask for it by number, so another test
// running beside this one is not given it meanwhile), free for both UDP and TCP on 127.0.0.1
// at the moment of asking.
Result<std::uint16_t> free_loopback_port();

}  // namespace zelvan::test
