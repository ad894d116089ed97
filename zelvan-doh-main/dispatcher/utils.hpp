#pragma once
// DNS message framing shared by the listeners and the plain transports: on a stream every
// message follows a 2-byte big-endian length (RFC 1035 4.2.2), on a datagram socket a message
// is one datagram.
//
// Each function takes the deadline of its whole I/O, the way a socket deadline set before the
// call would bound it; kNoDeadline waits without limit. After a deadline or any other failure
// of a stream read or write, part of a message may have gone: close the connection.
//
// The functions are thin templates over Asio streams (tcp::socket, ssl::stream<tcp::socket>)
// and datagram sockets (a connected udp::socket); buffers, packing and decoding live in
// utils.cpp. Buffers come from the dispatcher's pools and go back before a function returns;
// a decoded message never points into them. Call them from a coroutine on the socket's strand
// (a deadline cancels the I/O from the calling coroutine).
//
//   auto [msg, n, err] = co_await readMsgFromTCP(sock, steady_clock::now() + 8s);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "dns/message.hpp"
#include "net/deadline.hpp"
#include "net/strand.hpp"
#include "zelvan-doh-main/dispatcher/pool/buf.hpp"
#include "zelvan-doh-main/dispatcher/upstream.hpp"

namespace zelvan::dispatcher {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline constexpr std::size_t kMinMsgSize = 12;        // the DNS header
inline constexpr std::size_t kMaxTCPMsgSize = 65535;  // what a 2-byte length can frame
inline constexpr std::size_t kUDPReadLimit = 1480;    // readMsgFromUDP

// (message, bytes read, error); the count includes the length prefix on streams.
struct ReadMsgResult {
  MsgPtr msg;
  std::size_t n = 0;
  Error err;
};

// (bytes written, error); the count includes the length prefix on streams.
struct WriteMsgResult {
  std::size_t n = 0;
  Error err;
};

using net::new_strand;
using net::strand_of;

namespace detail {

// The 2-byte length prefix, read into a pooled header buffer.
class TCPHeader {
 public:
  TCPHeader();
  ~TCPHeader();
  TCPHeader(const TCPHeader&) = delete;
  TCPHeader& operator=(const TCPHeader&) = delete;
  boost::asio::mutable_buffer buffer() noexcept;
  std::size_t length() const noexcept;

 private:
  pool::Buf buf_;
};

// A pooled buffer of the size-class allocator, returned by the destructor.
class MsgBuf {
 public:
  explicit MsgBuf(std::size_t size);
  ~MsgBuf();
  MsgBuf(const MsgBuf&) = delete;
  MsgBuf& operator=(const MsgBuf&) = delete;
  boost::asio::mutable_buffer buffer() noexcept { return {buf_.data(), buf_.size()}; }
  std::span<const std::uint8_t> first(std::size_t n) const noexcept { return buf_.span().first(n); }

 private:
  pool::Buf buf_;
};

// A message packed into a pooled 512-byte buffer, or into a buffer of its own when larger.
class PackedMsg {
 public:
  PackedMsg();
  ~PackedMsg();
  PackedMsg(const PackedMsg&) = delete;
  PackedMsg& operator=(const PackedMsg&) = delete;
  Error pack(const dns::Msg& m);
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  boost::asio::const_buffer buffer() const noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  pool::Buf buf_;
  std::vector<std::uint8_t> spill_;
  std::span<const std::uint8_t> bytes_;
};

// A pooled 2048-byte write buffer holding the length prefix and the first 2046 bytes of data.
class TCPFrame {
 public:
  explicit TCPFrame(std::span<const std::uint8_t> data);
  ~TCPFrame();
  TCPFrame(const TCPFrame&) = delete;
  TCPFrame& operator=(const TCPFrame&) = delete;
  boost::asio::const_buffer head() const noexcept { return {buf_.data(), 2 + copied_}; }
  std::size_t copied() const noexcept { return copied_; }

 private:
  pool::Buf buf_;
  std::size_t copied_ = 0;
};

// Decodes wire into a new message; the result counts n bytes read.
ReadMsgResult decode(std::span<const std::uint8_t> wire, std::size_t n);

// The message of a datagram receive into buf that gave ec and n bytes.
ReadMsgResult datagram_msg(const MsgBuf& buf, const boost::system::error_code& ec, std::size_t n);

inline Error io_error(const boost::system::error_code& ec) { return net::to_error(ec); }

// One Asio operation (given as deferred) under the deadline: (error_code, bytes).
template <typename Op>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> io(Op op,
                                                                              Deadline deadline) {
  if (deadline == kNoDeadline) {
    return std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  return net::with_deadline(std::move(op), deadline);
}

}  // namespace detail

// Reads one length-prefixed message. A length below 12 gives dns::err_short_read after 2 bytes.
template <typename Stream>
boost::asio::awaitable<ReadMsgResult> readMsgFromTCP(Stream& s, Deadline deadline = kNoDeadline) {
  namespace asio = boost::asio;
  detail::TCPHeader header;
  auto [ec, n] = co_await detail::io(asio::async_read(s, header.buffer(), asio::deferred), deadline);
  if (ec) co_return ReadMsgResult{nullptr, n, detail::io_error(ec)};
  const std::size_t length = header.length();
  if (length < kMinMsgSize) co_return ReadMsgResult{nullptr, 2, dns::err_short_read};

  detail::MsgBuf body(length);
  auto [ec2, m] = co_await detail::io(asio::async_read(s, body.buffer(), asio::deferred), deadline);
  if (ec2) co_return ReadMsgResult{nullptr, 2 + m, detail::io_error(ec2)};
  co_return detail::decode(body.first(m), 2 + m);
}

// Frames data: prefix and up to 2046 bytes in one write, the rest in a second one. Data over
// 65535 bytes gives dns::err_payload_too_big and writes nothing. Writers sharing a connection
// must hold a lock across the call so that their frames do not interleave.
template <typename Stream>
boost::asio::awaitable<WriteMsgResult> writeRawMsgToTCP(Stream& s,
                                                        std::span<const std::uint8_t> data,
                                                        Deadline deadline = kNoDeadline) {
  namespace asio = boost::asio;
  if (data.size() > kMaxTCPMsgSize) co_return WriteMsgResult{0, dns::err_payload_too_big};
  detail::TCPFrame frame(data);
  auto [ec, n] = co_await detail::io(asio::async_write(s, frame.head(), asio::deferred), deadline);
  if (ec) co_return WriteMsgResult{n, detail::io_error(ec)};
  if (frame.copied() < data.size()) {
    auto rest = data.subspan(frame.copied());
    auto [ec2, m] = co_await detail::io(
        asio::async_write(s, asio::buffer(rest.data(), rest.size()), asio::deferred), deadline);
    n += m;
    if (ec2) co_return WriteMsgResult{n, detail::io_error(ec2)};
  }
  co_return WriteMsgResult{n, Error()};
}

template <typename Stream>
boost::asio::awaitable<WriteMsgResult> writeMsgToTCP(Stream& s, const dns::Msg& m,
                                                     Deadline deadline = kNoDeadline) {
  detail::PackedMsg packed;
  if (Error err = packed.pack(m)) co_return WriteMsgResult{0, std::move(err)};
  co_return co_await writeRawMsgToTCP(s, packed.bytes(), deadline);
}

// One read of at most limit bytes (1 to 65536). Fewer than 12 bytes give dns::err_short_read.
template <typename DatagramSocket>
boost::asio::awaitable<ReadMsgResult> readMsgFromUDPWithLimit(DatagramSocket& s, std::size_t limit,
                                                              Deadline deadline = kNoDeadline) {
  namespace asio = boost::asio;
  detail::MsgBuf buf(limit);
  auto [ec, n] = co_await detail::io(s.async_receive(buf.buffer(), asio::deferred), deadline);
  co_return detail::datagram_msg(buf, ec, n);
}

template <typename DatagramSocket>
boost::asio::awaitable<ReadMsgResult> readMsgFromUDP(DatagramSocket& s,
                                                     Deadline deadline = kNoDeadline) {
  return readMsgFromUDPWithLimit(s, kUDPReadLimit, deadline);
}

// readMsgFromUDP for a datagram that is already queued: plain code, no coroutine frame, no
// wait. Gives nothing when none is queued, or on a blocking socket.
template <typename DatagramSocket>
std::optional<ReadMsgResult> tryReadMsgFromUDP(DatagramSocket& s) {
  namespace asio = boost::asio;
  if (!s.non_blocking()) return std::nullopt;
  detail::MsgBuf buf(kUDPReadLimit);
  boost::system::error_code ec;
  const std::size_t n = s.receive(buf.buffer(), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  return detail::datagram_msg(buf, ec, n);
}

namespace detail {

// Sends one datagram (to `to`, or on a connected socket when to is null) at once when the
// socket is in non-blocking mode, which on a datagram socket nearly always goes through; gives
// nothing when the send would have to wait (a full send buffer), or on a blocking socket.
// Plain code, not a coroutine, so that the common case costs no coroutine frame.
template <typename DatagramSocket>
std::optional<std::tuple<boost::system::error_code, std::size_t>> try_send_datagram(
    DatagramSocket& s, boost::asio::const_buffer bytes,
    const typename DatagramSocket::endpoint_type* to) {
  namespace asio = boost::asio;
  if (!s.non_blocking()) return std::nullopt;
  boost::system::error_code ec;
  const std::size_t n = to ? s.send_to(bytes, *to, 0, ec) : s.send(bytes, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  return std::tuple{ec, n};
}

// The same send, waiting under the deadline until it goes through.
template <typename DatagramSocket>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> send_datagram(
    DatagramSocket& s, boost::asio::const_buffer bytes,
    const typename DatagramSocket::endpoint_type* to, Deadline deadline) {
  namespace asio = boost::asio;
  if (to) return io(s.async_send_to(bytes, *to, asio::deferred), deadline);
  return io(s.async_send(bytes, asio::deferred), deadline);
}

// A packed message in one datagram on a connected socket, when it goes at once.
template <typename DatagramSocket>
std::optional<WriteMsgResult> try_send_packed(DatagramSocket& s, const PackedMsg& packed) {
  const typename DatagramSocket::endpoint_type* connected = nullptr;
  const auto sent = try_send_datagram(s, packed.buffer(), connected);
  if (!sent) return std::nullopt;
  const auto& [ec, n] = *sent;
  return WriteMsgResult{n, io_error(ec)};
}

}  // namespace detail

// writeMsgToUDP when the datagram goes at once: plain code, no coroutine frame. Gives nothing
// when the send would have to wait (a full send buffer), or on a blocking socket.
template <typename DatagramSocket>
std::optional<WriteMsgResult> tryWriteMsgToUDP(DatagramSocket& s, const dns::Msg& m) {
  detail::PackedMsg packed;
  if (Error err = packed.pack(m)) return WriteMsgResult{0, std::move(err)};
  return detail::try_send_packed(s, packed);
}

// The packed message in one datagram.
template <typename DatagramSocket>
boost::asio::awaitable<WriteMsgResult> writeMsgToUDP(DatagramSocket& s, const dns::Msg& m,
                                                     Deadline deadline = kNoDeadline) {
  detail::PackedMsg packed;
  if (Error err = packed.pack(m)) co_return WriteMsgResult{0, std::move(err)};
  if (auto done = detail::try_send_packed(s, packed)) co_return std::move(*done);
  // The send would wait (a full send buffer, or a blocking socket): under the deadline.
  const typename DatagramSocket::endpoint_type* connected = nullptr;
  auto [ec, n] = co_await detail::send_datagram(s, packed.buffer(), connected, deadline);
  co_return WriteMsgResult{n, detail::io_error(ec)};
}

}  // namespace zelvan::dispatcher
