#pragma once
// Settings of a UDP socket that serves many peers.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace zelvan::net {

// A reply sent to a client that has gone draws an ICMP "port unreachable". Windows reports it
// as an error of the socket's next receive, which a listener would take for its own failure;
// this turns that off. Elsewhere an unconnected socket never reports it, and this does nothing.
void ignore_unreachable_peers(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

}  // namespace zelvan::net
