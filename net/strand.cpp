#include "net/strand.hpp"

#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "common/io_pool.hpp"

namespace zelvan::net {

namespace {

namespace asio = boost::asio;
using Plain = asio::io_context::executor_type;
using Tracked = std::decay_t<decltype(asio::require(std::declval<Plain>(),
                                                    asio::execution::outstanding_work.tracked))>;

}  // namespace

boost::asio::any_io_executor unwrapped(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<Plain>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return unwrapped(s->get_inner_executor());
  }
  if (auto* io = ex.target<Tracked>()) {
    return asio::require(*io, asio::execution::outstanding_work.untracked);
  }
  return ex;
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  auto inner = unwrapped(ex);
  // A context that one thread runs already keeps every handler apart; going through a strand
  // there would only cost a lock and a queue per handler.
  if (runs_on_one_thread(asio::query(inner, asio::execution::context))) return inner;
  // A strand of the concrete executor type is stored with one type erasure less.
  if (auto* io = inner.target<Plain>()) return asio::make_strand(*io);
  return asio::make_strand(inner);
}

boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  if (ex.target<asio::strand<Plain>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return ex;
  }
  return new_strand(ex);
}

}  // namespace zelvan::net
