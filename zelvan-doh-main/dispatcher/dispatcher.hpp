#pragma once
// The dispatcher answers each query with the first reply that any of its upstreams accepts.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/upstream.hpp"

namespace zelvan::dispatcher {

class IdleTrim;

// "all upstreams failed or not respond in time": every upstream returned without a reply.
extern const Error err_all_failed;

// Time limits and bounds of the listeners; tests shorten them.
struct ServerTimings {
  std::chrono::steady_clock::duration query = std::chrono::seconds(5);  // arrival to reply
  std::chrono::steady_clock::duration write = std::chrono::seconds(1);  // writing one reply
  // TCP: how long a connection may wait for its next query.
  std::chrono::steady_clock::duration tcpIdle = std::chrono::seconds(8);
  // Pause after a temporary accept or read error.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  // UDP: queries of one listener in progress at most (a batch of queued datagrams may go a
  // few over). At the bound the listener stops reading until one ends, and a burst beyond
  // what the upstreams can carry waits in the socket, or is dropped there by the kernel,
  // instead of costing each query a dispatch that can only fail. Kept below what a DoH
  // upstream carries at once (4 connections of, commonly, 100 streams), so that a backlog
  // does not leave queries waiting for a stream: those are resumed one at a time as streams
  // free up, and each then leaves in a TLS record and a send of its own.
  std::size_t udpInFlight = 256;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<Config> config) : config(std::move(config)) {}

  // Shared with the caller, read-only once the dispatcher is built.
  std::shared_ptr<Config> config;
  // Filled once while the dispatcher is built, then read by every query without a lock.
  std::unordered_map<std::string, std::shared_ptr<Upstream>> upstreams;
  // Set before StartServer.
  ServerTimings serverTimings;
  // Set before StartServer: the io contexts, one executor each, that the UDP listeners and the
  // TCP connections are spread over, in turn. Empty: all of them beside StartServer.
  std::vector<boost::asio::any_io_executor> executors;
  // Set before StartServer: told of every query the listeners take, so that memory goes back
  // once they are quiet. None: nothing is given back.
  std::shared_ptr<IdleTrim> idleTrim;

  // Asks every upstream at once and gives the first accepted reply; otherwise the context's
  // error when it ends first, or err_all_failed as soon as every upstream has returned
  // without one. Upstream exchanges may outlive the call.
  boost::asio::awaitable<Result<MsgPtr>> dispatch(ContextPtr ctx, QueryPtr query) const;

  // dispatch for a query whose context nobody cancels before the call returns, so that it
  // ends early only at its deadline, as the UDP listener's do. With a single upstream whose
  // exchange ends by that deadline (endsByContextDeadline), the exchange runs in this
  // coroutine instead of a task of its own; the outcome is dispatch's.
  boost::asio::awaitable<Result<MsgPtr>> dispatch_deadline_only(ContextPtr ctx,
                                                                QueryPtr query) const;

  // The exported form of dispatch.
  boost::asio::awaitable<Result<MsgPtr>> ServeDNS(ContextPtr ctx, QueryPtr query) const;

  // Opens every bind address of the configuration and serves them; returns only when opening
  // failed or a listener ended (or the call was cancelled), closing every listener it opened.
  // The dispatcher must outlive the tasks it starts: listeners, connections, queries.
  boost::asio::awaitable<Error> StartServer() const;

  // Serve one listener each until it fails; the error says why. Run them on the strand of
  // their socket. The UDP socket is shared: replies still in flight when the listener ends
  // are sent on it.
  boost::asio::awaitable<Error> listenAndServeTCP(boost::asio::ip::tcp::acceptor& listener) const;
  boost::asio::awaitable<Error> listenAndServeUDP(
      std::shared_ptr<boost::asio::ip::udp::socket> socket) const;
};

}  // namespace zelvan::dispatcher
