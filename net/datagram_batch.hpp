#pragma once
// Taking the datagrams already queued on a UDP socket, many at a time, and sending many at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace zelvan::net {

namespace detail {

// Room for `count` datagrams of up to `size` bytes each, with each one's length and peer, and
// the records of the system call that takes or sends them all at once, where there is one.
struct DatagramSlots {
  struct Records;

  DatagramSlots(std::size_t count, std::size_t size);
  ~DatagramSlots();
  DatagramSlots(const DatagramSlots&) = delete;
  DatagramSlots& operator=(const DatagramSlots&) = delete;

  std::uint8_t* bytes(std::size_t i) const { return storage.get() + i * size; }
  std::span<const std::uint8_t> data(std::size_t i) const { return {bytes(i), lengths[i]}; }

  const std::size_t count;
  const std::size_t size;
  std::unique_ptr<std::uint8_t[]> storage;
  std::unique_ptr<std::size_t[]> lengths;
  std::unique_ptr<boost::asio::ip::udp::endpoint[]> peers;
  std::unique_ptr<Records> records;
};

}  // namespace detail

// Room for `count` datagrams of up to `size` bytes each, and one call that fills it from what a
// socket already holds, without waiting. Where the system can (recvmmsg), that is one system call
// for the whole batch; elsewhere it is one non-blocking receive per datagram. A longer datagram
// is taken off the queue and cut, as a plain receive into such a buffer would take it: to `size`
// bytes on Linux; Windows gives none of its bytes.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t size);

  // Fills the batch with up to `count` queued datagrams and returns how many. 0 with ec set
  // when none could be taken (would_block when the socket's queue is empty).
  std::size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  std::span<const std::uint8_t> data(std::size_t i) const { return slots_.data(i); }
  const boost::asio::ip::udp::endpoint& from(std::size_t i) const { return slots_.peers[i]; }

 private:
  detail::DatagramSlots slots_;
};

// Room for `count` datagrams of up to `size` bytes each, copied in as they come, to be sent on
// one socket together: where the system can (sendmmsg), one system call sends them all, and a
// reader woken by the first finds the others already queued; elsewhere it is one non-blocking
// send each.
class DatagramSendBatch {
 public:
  DatagramSendBatch(std::size_t count, std::size_t size) : slots_(count, size) {}

  // Copies data in, to be sent to `to`. False, and nothing added, when the batch is full or
  // data is longer than `size`.
  bool add(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& to);

  // The next datagram's slot, to be written in place (empty when the batch is full), and the
  // adding of its first n bytes, to be sent to `to`.
  std::span<std::uint8_t> room() const {
    return added_ == slots_.count ? std::span<std::uint8_t>()
                                  : std::span<std::uint8_t>(slots_.bytes(added_), slots_.size);
  }
  void commit(std::size_t n, const boost::asio::ip::udp::endpoint& to) {
    slots_.lengths[added_] = n;
    slots_.peers[added_] = to;
    ++added_;
  }

  // Sends, without waiting, the added datagrams from the first not yet sent on, and returns
  // how many went. It stops at a datagram the system refused and sets ec (would_block when the
  // socket's send buffer is full); that datagram counts as not sent, and it is the caller's to
  // retry or skip().
  std::size_t send(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  // Passes over the first datagram not yet sent, as if it had gone.
  void skip() { ++sent_; }

  std::size_t size() const { return added_; }
  std::size_t sent() const { return sent_; }
  bool empty() const { return added_ == 0; }
  std::span<const std::uint8_t> data(std::size_t i) const { return slots_.data(i); }
  const boost::asio::ip::udp::endpoint& to(std::size_t i) const { return slots_.peers[i]; }

  // Forgets every datagram, sent or not.
  void clear() { added_ = sent_ = 0; }

 private:
  detail::DatagramSlots slots_;
  std::size_t added_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace zelvan::net
