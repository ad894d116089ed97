/*
 * Implements batched UDP receive and send over DatagramSlots, one byte area cut into count slots
 * of size bytes, with a length and a peer for each slot. On Linux each slot also has an mmsghdr
 * and iovec record, so one recvmmsg or sendmmsg moves the whole batch. Elsewhere Records is empty
 * and each datagram takes one asio receive_from or send_to.
 */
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

namespace detail {

#ifdef __linux__
struct DatagramSlots::Records {
  explicit Records(std::size_t count)
      : headers(std::make_unique<mmsghdr[]>(count)), vectors(std::make_unique<iovec[]>(count)) {}
  std::unique_ptr<mmsghdr[]> headers;
  std::unique_ptr<iovec[]> vectors;
};
#else
struct DatagramSlots::Records {
  explicit Records(std::size_t) {}
};
#endif

// Storage is left uninitialised, but lengths start at zero, so data(i) of an unfilled slot is
// empty. Slot i starts at i * size, so count 4 and size 512 put slot 2 at byte 1024.
DatagramSlots::DatagramSlots(std::size_t count, std::size_t size)
    : count(count),
      size(size),
      storage(std::make_unique_for_overwrite<std::uint8_t[]>(count * size)),
      lengths(std::make_unique<std::size_t[]>(count)),
      peers(std::make_unique<udp::endpoint[]>(count)),
      records(std::make_unique<Records>(count)) {}

DatagramSlots::~DatagramSlots() = default;

}  // namespace detail

#ifdef __linux__
namespace {

// A record of one datagram: its bytes in v, its peer's address in the namelen bytes of peer.
void set_record(mmsghdr& m, iovec& v, udp::endpoint& peer, std::size_t namelen) {
  msghdr& h = m.msg_hdr;
  // Zeroing leaves no control buffer and no flags, so only the address and the one byte vector
  // reach the system.
  h = msghdr{};
  h.msg_name = peer.data();
  h.msg_namelen = static_cast<socklen_t>(namelen);
  h.msg_iov = &v;
  h.msg_iovlen = 1;
}

}  // namespace

DatagramBatch::DatagramBatch(std::size_t count, std::size_t size) : slots_(count, size) {
  // The records point at fixed places; each call only gives back the room for the sender's
  // address, which the system shrinks to the address it wrote.
  auto& r = *slots_.records;
  for (std::size_t i = 0; i < count; ++i) {
    r.vectors[i] = iovec{slots_.bytes(i), size};
    set_record(r.headers[i], r.vectors[i], slots_.peers[i], slots_.peers[i].capacity());
  }
}

std::size_t DatagramBatch::receive(udp::socket& socket, error_code& ec) {
  ec.clear();
  auto& r = *slots_.records;
  int got;
  // EINTR means a signal came before anything was taken, so the call is made again.
  do {
    got = ::recvmmsg(socket.native_handle(), r.headers.get(), static_cast<unsigned>(slots_.count),
                     MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    msghdr& h = r.headers[i].msg_hdr;
    // The endpoint takes the address length the system wrote, such as 16 bytes for an IPv4
    // sockaddr or 28 for IPv6.
    slots_.peers[i].resize(h.msg_namelen);
    slots_.lengths[i] = r.headers[i].msg_len;
    h.msg_namelen = static_cast<socklen_t>(slots_.peers[i].capacity());
    h.msg_flags = 0;
  }
  return static_cast<std::size_t>(got);
}
#else
DatagramBatch::DatagramBatch(std::size_t count, std::size_t size) : slots_(count, size) {}

std::size_t DatagramBatch::receive(udp::socket& socket, error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < slots_.count) {
    error_code one;
    const std::size_t n = socket.receive_from(asio::buffer(slots_.bytes(got), slots_.size),
                                              slots_.peers[got], 0, one);
    // An error after at least one datagram only ends the batch, so the caller keeps those; ec is
    // set only when the first receive fails.
    if (one) {
      if (got == 0) ec = one;
      break;
    }
    slots_.lengths[got++] = n;
  }
  return got;
}
#endif

bool DatagramSendBatch::add(std::span<const std::uint8_t> data, const udp::endpoint& to) {
  const auto slot = room();
  if (slot.empty() || data.size() > slot.size()) return false;
  // An empty span may hold a null pointer, which memcpy must not get; a zero-length datagram is
  // still committed and sent.
  if (!data.empty()) std::memcpy(slot.data(), data.data(), data.size());
  commit(data.size(), to);
  return true;
}

#ifdef __linux__
std::size_t DatagramSendBatch::send(udp::socket& socket, error_code& ec) {
  ec.clear();
  auto& r = *slots_.records;
  const std::size_t first = sent_;
  while (sent_ < added_) {
    const std::size_t n = added_ - sent_;
    // Records are rebuilt from index 0 for the datagrams still unsent, so slot sent_ + i goes in
    // record i, with the peer's actual address length.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = sent_ + i;
      r.vectors[i] = iovec{slots_.bytes(k), slots_.lengths[k]};
      set_record(r.headers[i], r.vectors[i], slots_.peers[k], slots_.peers[k].size());
    }
    int went;
    do {
      // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
      went = ::sendmmsg(socket.native_handle(), r.headers.get(), static_cast<unsigned>(n),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (went < 0 && errno == EINTR);
    if (went < 0) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    // Zero sent without an error would make the loop spin, so it stops.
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
  // The socket is made non-blocking for this call only, then put back, and any error from putting
  // it back is ignored so ec keeps the send's result. If the switch itself fails, ec is set and
  // nothing is sent.
  const bool was_non_blocking = socket.non_blocking();
  if (!was_non_blocking) socket.non_blocking(true, ec);
  while (!ec && sent_ < added_) {
    const auto d = slots_.data(sent_);
    socket.send_to(asio::buffer(d.data(), d.size()), slots_.peers[sent_], 0, ec);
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
