#include "net/datagram_batch.hpp"

#include <cstring>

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
      system_(std::make_unique<System>(count)) {
#ifdef __linux__
  // The records point at fixed places; each call only gives back the room for the sender's
  // address, which the system shrinks to the address it wrote.
  for (std::size_t i = 0; i < count_; ++i) {
    system_->vectors[i] = iovec{bytes_.get() + i * size_, size_};
    msghdr& h = system_->headers[i].msg_hdr;
    h = msghdr{};
    h.msg_name = from_[i].data();
    h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    h.msg_iov = &system_->vectors[i];
    h.msg_iovlen = 1;
  }
#endif
}

DatagramBatch::~DatagramBatch() = default;

#ifdef __linux__
std::size_t DatagramBatch::receive(udp::socket& socket, error_code& ec) {
  ec.clear();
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
    msghdr& h = system_->headers[i].msg_hdr;
    from_[i].resize(h.msg_namelen);
    lengths_[i] = system_->headers[i].msg_len;
    h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    h.msg_flags = 0;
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

#ifdef __linux__
struct DatagramSendBatch::System {
  explicit System(std::size_t count)
      : headers(std::make_unique<mmsghdr[]>(count)), vectors(std::make_unique<iovec[]>(count)) {}
  std::unique_ptr<mmsghdr[]> headers;
  std::unique_ptr<iovec[]> vectors;
};
#else
struct DatagramSendBatch::System {
  explicit System(std::size_t) {}
};
#endif

DatagramSendBatch::DatagramSendBatch(std::size_t count, std::size_t size)
    : count_(count),
      size_(size),
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(count * size)),
      lengths_(std::make_unique<std::size_t[]>(count)),
      to_(std::make_unique<udp::endpoint[]>(count)),
      system_(std::make_unique<System>(count)) {}

DatagramSendBatch::~DatagramSendBatch() = default;

bool DatagramSendBatch::add(std::span<const std::uint8_t> data, const udp::endpoint& to) {
  if (added_ == count_ || data.size() > size_) return false;
  if (!data.empty()) std::memcpy(bytes_.get() + added_ * size_, data.data(), data.size());
  lengths_[added_] = data.size();
  to_[added_] = to;
  ++added_;
  return true;
}

#ifdef __linux__
std::size_t DatagramSendBatch::send(udp::socket& socket, error_code& ec) {
  ec.clear();
  const std::size_t first = sent_;
  while (sent_ < added_) {
    const std::size_t n = added_ - sent_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = sent_ + i;
      system_->vectors[i] = iovec{bytes_.get() + k * size_, lengths_[k]};
      msghdr& h = system_->headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = to_[k].data();
      h.msg_namelen = static_cast<socklen_t>(to_[k].size());
      h.msg_iov = &system_->vectors[i];
      h.msg_iovlen = 1;
    }
    int went;
    do {
      went = ::sendmmsg(socket.native_handle(), system_->headers.get(), static_cast<unsigned>(n),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (went < 0 && errno == EINTR);
    if (went < 0) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    if (went == 0) break;
    // Fewer than asked: the next one failed, and the call below reports why.
    sent_ += static_cast<std::size_t>(went);
  }
  return sent_ - first;
}
#else
std::size_t DatagramSendBatch::send(udp::socket& socket, error_code& ec) {
  ec.clear();
  const std::size_t first = sent_;
  const bool was_non_blocking = socket.non_blocking();
  if (!was_non_blocking) socket.non_blocking(true, ec);
  while (!ec && sent_ < added_) {
    socket.send_to(asio::buffer(data(sent_).data(), lengths_[sent_]), to_[sent_], 0, ec);
    if (!ec) ++sent_;
  }
  if (!was_non_blocking) {
    error_code ignored;
    socket.non_blocking(false, ignored);
  }
  return sent_ - first;
}
#endif

}  // namespace zelvan::net
