#include "net/udp_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <mswsock.h>
#endif

#include <boost/asio/error.hpp>

namespace zelvan::net {

void ignore_unreachable_peers(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    ec.assign(::WSAGetLastError(), boost::asio::error::get_system_category());
  }
#else
  (void)socket;
#endif
}

}  // namespace zelvan::net
