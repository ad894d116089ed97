#pragma once
// One tray program at a time: the running instance holds a TCP listener on a fixed port of
// the local host, and a new start that can connect there knows it is the second. It also holds
// a process lock named after the port, for when the port cannot be listened on.

#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace zelvan::app {

inline constexpr std::uint16_t single_process_port = 53335;

// True when something accepts a TCP connection on localhost:port (the connection is closed at
// once), or when the process lock named after the port is held. Otherwise takes that lock,
// opens the listener on localhost:port, starts the guard task on io that accepts and closes
// every connection for as long as the process lives, and gives false. A listener or lock that
// cannot be opened is ignored. The listener is opened before this returns, so that a start
// right after ours already finds it; connections wait in its backlog until io runs.
bool SingleProcess(boost::asio::io_context& io, std::uint16_t port);

}  // namespace zelvan::app
