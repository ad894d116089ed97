#pragma once
// The dial-context function: how a transport gets a TCP connection to its upstream. The
// construction code makes one that dials the upstream's addr directly or through SOCKS5; the
// context given at call time bounds the dial.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zelvan::net {

using DialContextFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    const ContextPtr&)>;

}  // namespace zelvan::net
