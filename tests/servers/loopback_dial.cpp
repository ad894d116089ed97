#include "loopback_dial.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"

namespace zelvan::test {

namespace asio = boost::asio;
using asio::ip::tcp;

net::DialContextFunc loopback_dial(std::uint16_t port, std::shared_ptr<std::atomic<int>> dials) {
  return [port, dials](const ContextPtr& ctx) -> asio::awaitable<Result<tcp::socket>> {
    if (dials) ++*dials;
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await net::with_deadline(socket.async_connect(ep, asio::deferred),
                                            std::chrono::steady_clock::time_point::max(), ctx);
    if (ec) co_return fail(Error::wrap(net::to_error(ec), "dial tcp {}: {}", ep.port(), net::to_error(ec)));
    co_return std::move(socket);
  };
}

IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zelvan::test
