#include "net/strand.hpp"

#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace zelvan::net {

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

}  // namespace zelvan::net
