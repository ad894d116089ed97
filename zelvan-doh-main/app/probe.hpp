#pragma once
// The idle-timeout probe: how long does a DNS server keep a connection open once it has
// answered one query over it? Helps to choose the idle timeouts of pooled upstream connections.

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"

namespace zelvan::app {

// The fixed name the probe asks for (type A).
inline constexpr std::string_view probe_name = "www.example.com.";

struct ProbeTimeouts {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);
  std::chrono::steady_clock::duration exchange = std::chrono::seconds(3);  // query and answer
  std::chrono::steady_clock::duration idle = std::chrono::hours(1);        // wait for the close
};

// Connects to address ("host:port"), over TLS when useTLS (certificate not verified; the
// host is sent as server name unless it is an IP address), sends one query in the DNS-over-TCP
// form, reads the answer, then waits for the peer to close the connection and records at info
// on log "connection closed by peer after <seconds, two decimals>". Blocks the calling thread
// throughout (it runs its own event loop). Errors: "can not connect to server: %v",
// "tls handshake failed: %v", "failed to write probe msg: %v",
// "failed to read probe msg response: %v", "recieved unexpected data from peer: [b b ...]".
Error probTCPTimeout(std::string_view address, bool useTLS, Logger& log,
                     const ProbeTimeouts& timeouts = {});

}  // namespace zelvan::app
