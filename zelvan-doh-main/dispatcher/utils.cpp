#include "zelvan-doh-main/dispatcher/utils.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"

#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace zelvan::dispatcher {

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return new_strand(s->get_inner_executor());
  }
  // A strand of the concrete executor type is stored with one type erasure less.
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                      asio::execution::outstanding_work.tracked))>;
  if (auto* io = ex.target<Plain>()) return asio::make_strand(*io);
  if (auto* io = ex.target<Tracked>()) {
    return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
  }
  return asio::make_strand(ex);
}

boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return ex;
  }
  return new_strand(ex);
}

}  // namespace zelvan::dispatcher

namespace zelvan::dispatcher::detail {

TCPHeader::TCPHeader() : buf_(pool::GetTCPHeaderBuf()) {}
TCPHeader::~TCPHeader() { pool::ReleaseTCPHeaderBuf(std::move(buf_)); }

boost::asio::mutable_buffer TCPHeader::buffer() noexcept { return {buf_.data(), 2}; }

std::size_t TCPHeader::length() const noexcept {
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
  out[0] = static_cast<std::uint8_t>(data.size() >> 8);
  out[1] = static_cast<std::uint8_t>(data.size());
  copied_ = std::min(data.size(), buf_.size() - 2);
  if (copied_ > 0) std::memcpy(out + 2, data.data(), copied_);
}

TCPFrame::~TCPFrame() { pool::ReleaseTCPWriteBuf(std::move(buf_)); }

ReadMsgResult decode(std::span<const std::uint8_t> wire, std::size_t n) {
  auto msg = std::make_shared<dns::Msg>();
  if (auto r = dns::unpack(wire, *msg); !r) return ReadMsgResult{nullptr, n, r.error()};
  return ReadMsgResult{std::move(msg), n, Error()};
}

}  // namespace zelvan::dispatcher::detail
