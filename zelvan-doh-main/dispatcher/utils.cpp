/*
 * Each class takes a buffer from a dispatcher pool when built and gives it back in its destructor,
 * so the framing templates in utils.hpp hold pooled memory only for one call. decode and
 * datagram_msg turn received bytes into a ReadMsgResult that keeps the byte count even on failure.
 */
#include "zelvan-doh-main/dispatcher/utils.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"

namespace zelvan::dispatcher::detail {

TCPHeader::TCPHeader() : buf_(pool::GetTCPHeaderBuf()) {}
TCPHeader::~TCPHeader() { pool::ReleaseTCPHeaderBuf(std::move(buf_)); }

boost::asio::mutable_buffer TCPHeader::buffer() noexcept { return {buf_.data(), 2}; }

std::size_t TCPHeader::length() const noexcept {
  // Big-endian: prefix bytes 0x01 0x02 give 258.
  return (std::size_t{buf_.data()[0]} << 8) | buf_.data()[1];
}

MsgBuf::MsgBuf(std::size_t size) : buf_(pool::GetMsgBuf(size)) {}
MsgBuf::~MsgBuf() { pool::ReleaseMsgBuf(std::move(buf_)); }

PackedMsg::PackedMsg() : buf_(pool::GetPackBuf()) {}
PackedMsg::~PackedMsg() { pool::ReleasePackBuf(std::move(buf_)); }

Error PackedMsg::pack(const dns::Msg& m) {
  auto packed = dns::pack(m, buf_.span(), spill_);
  if (!packed) return packed.error();
  bytes_ = *packed;
  return Error();
}

TCPFrame::TCPFrame(std::span<const std::uint8_t> data) : buf_(pool::GetTCPWriteBuf()) {
  std::uint8_t* out = buf_.data();
  // writeRawMsgToTCP rejects data over 65535 bytes first, so these two bytes hold the whole size.
  out[0] = static_cast<std::uint8_t>(data.size() >> 8);
  out[1] = static_cast<std::uint8_t>(data.size());
  // With the 2048-byte buffer, 3000 bytes of data copy 2046 here; writeRawMsgToTCP sends the
  // remaining 954 in a second write.
  copied_ = std::min(data.size(), buf_.size() - 2);
  if (copied_ > 0) std::memcpy(out + 2, data.data(), copied_);
}

TCPFrame::~TCPFrame() { pool::ReleaseTCPWriteBuf(std::move(buf_)); }

ReadMsgResult decode(std::span<const std::uint8_t> wire, std::size_t n) {
  auto msg = std::make_shared<dns::Msg>();
  if (auto r = dns::unpack(wire, *msg); !r) return ReadMsgResult{nullptr, n, r.error()};
  return ReadMsgResult{std::move(msg), n, Error()};
}

ReadMsgResult datagram_msg(const MsgBuf& buf, const boost::system::error_code& ec, std::size_t n) {
  if (ec) return ReadMsgResult{nullptr, n, io_error(ec)};
  // Fewer bytes than a DNS header cannot be a message, so no decoding is tried.
  if (n < kMinMsgSize) return ReadMsgResult{nullptr, n, dns::err_short_read};
  return decode(buf.first(n), n);
}

}  // namespace zelvan::dispatcher::detail
