#include "net/datagram_batch.hpp"

#ifdef __linux__
#include <cerrno>
#include <sys/socket.h>
#endif

#include <boost/asio/buffer.hpp>

namespace zelvan::net {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

#ifdef __linux__
struct DatagramBatch::System {
  explicit System(std::size_t count)
      : headers(std::make_unique<mmsghdr[]>(count)), vectors(std::make_unique<iovec[]>(count)) {}
  std::unique_ptr<mmsghdr[]> headers;
  std::unique_ptr<iovec[]> vectors;
};
#else
struct DatagramBatch::System {
  explicit System(std::size_t) {}
};
#endif

DatagramBatch::DatagramBatch(std::size_t count, std::size_t size)
    : count_(count),
      size_(size),
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(count * size)),
      lengths_(std::make_unique<std::size_t[]>(count)),
      from_(std::make_unique<udp::endpoint[]>(count)),
      system_(std::make_unique<System>(count)) {}

DatagramBatch::~DatagramBatch() = default;

#ifdef __linux__
std::size_t DatagramBatch::receive(udp::socket& socket, error_code& ec) {
  ec.clear();
  for (std::size_t i = 0; i < count_; ++i) {
    system_->vectors[i] = iovec{bytes_.get() + i * size_, size_};
    msghdr& h = system_->headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = from_[i].data();
    h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    h.msg_iov = &system_->vectors[i];
    h.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(socket.native_handle(), system_->headers.get(), static_cast<unsigned>(count_),
                     MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    from_[i].resize(system_->headers[i].msg_hdr.msg_namelen);
    lengths_[i] = system_->headers[i].msg_len;
  }
  return static_cast<std::size_t>(got);
}
#else
std::size_t DatagramBatch::receive(udp::socket& socket, error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < count_) {
    error_code one;
    const std::size_t n =
        socket.receive_from(asio::buffer(bytes_.get() + got * size_, size_), from_[got], 0, one);
    if (one) {
      if (got == 0) ec = one;
      break;
    }
    lengths_[got++] = n;
  }
  return got;
}
#endif

}  // namespace zelvan::net
