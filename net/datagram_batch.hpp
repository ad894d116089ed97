#pragma once
// Taking the datagrams already queued on a UDP socket, many at a time, and sending many at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace zelvan::net {

// Room for `count` datagrams of up to `size` bytes each, and one call that fills it from what a
// socket already holds, without waiting. Where the system can (recvmmsg), that is one system call
// for the whole batch; elsewhere it is one non-blocking receive per datagram. A longer datagram
// is taken off the queue and cut, as a plain receive into such a buffer would take it: to `size`
// bytes on Linux; Windows gives none of its bytes.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t size);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Fills the batch with up to `count` queued datagrams and returns how many. 0 with ec set
  // when none could be taken (would_block when the socket's queue is empty).
  std::size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  std::span<const std::uint8_t> data(std::size_t i) const {
    return {bytes_.get() + i * size_, lengths_[i]};
  }
  const boost::asio::ip::udp::endpoint& from(std::size_t i) const { return from_[i]; }

 private:
  struct System;  // the system call's own records, where it has one

  std::size_t count_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::unique_ptr<std::size_t[]> lengths_;
  std::unique_ptr<boost::asio::ip::udp::endpoint[]> from_;
  std::unique_ptr<System> system_;
};

// Room for `count` datagrams of up to `size` bytes each, copied in as they come, to be sent on
// one socket together: where the system can (sendmmsg), one system call sends them all, and a
// reader woken by the first finds the others already queued; elsewhere it is one non-blocking
// send each.
class DatagramSendBatch {
 public:
  DatagramSendBatch(std::size_t count, std::size_t size);
  ~DatagramSendBatch();
  DatagramSendBatch(const DatagramSendBatch&) = delete;
  DatagramSendBatch& operator=(const DatagramSendBatch&) = delete;

  // Copies data in, to be sent to `to`. False, and nothing added, when the batch is full or
  // data is longer than `size`.
  bool add(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& to);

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
  std::span<const std::uint8_t> data(std::size_t i) const {
    return {bytes_.get() + i * size_, lengths_[i]};
  }
  const boost::asio::ip::udp::endpoint& to(std::size_t i) const { return to_[i]; }

  // Forgets every datagram, sent or not.
  void clear() { added_ = sent_ = 0; }

 private:
  struct System;  // the system call's own records, where it has one

  std::size_t count_;
  std::size_t size_;
  std::size_t added_ = 0;
  std::size_t sent_ = 0;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::unique_ptr<std::size_t[]> lengths_;
  std::unique_ptr<boost::asio::ip::udp::endpoint[]> to_;
  std::unique_ptr<System> system_;
};

}  // namespace zelvan::net
