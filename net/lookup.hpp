#pragma once
// Host name lookups with a time limit. The system's lookup cannot be called off once it runs
// (Asio runs the lookups of an io_context one after another on a thread of its own, and a
// cancelled wait for one still waits for it), so the lookup is not awaited in the race against
// the deadline: when the time is up the call returns, and the lookup finishes on its own and
// its result is dropped. The lookups still queued behind it are called off.
//
// Run the calling coroutine on a strand when its io_context has several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zelvan::net {

// The addresses of host, in the system's order, looked up for port. Gives up at deadline
// (err_timeout) or when ctx ends (its error); a failed lookup gives the resolver's error.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ContextPtr ctx = {});

namespace detail {

using LookupDone =
    std::function<void(boost::system::error_code, std::vector<boost::asio::ip::address>)>;
// Starts a lookup whose completion runs done on ex; gives what calls it off when it has not
// run yet. Tests put in one that answers late or never.
using StartLookup = std::function<std::function<void()>(
    const boost::asio::any_io_executor& ex, const std::string& host, std::uint16_t port,
    LookupDone done)>;

// The system resolver's.
StartLookup system_lookup();

boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_host_with(
    StartLookup start, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, ContextPtr ctx);

}  // namespace detail

}  // namespace zelvan::net
