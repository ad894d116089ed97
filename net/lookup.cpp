#include "net/lookup.hpp"

#include <memory>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"

namespace zelvan::net {

namespace asio = boost::asio;

namespace {

// What the waiting call and the lookup's completion share; the completion may come after the
// call has returned.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& ex)
      : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer wake;  // cancelled by the completion
  boost::system::error_code ec;
  std::vector<asio::ip::address> addresses;
  bool done = false;
};

}  // namespace

namespace detail {

StartLookup system_lookup() {
  return [](const asio::any_io_executor& ex, const std::string& host, std::uint16_t port,
            LookupDone done) -> std::function<void()> {
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    resolver->async_resolve(
        host, std::to_string(port),
        [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                           const asio::ip::tcp::resolver::results_type& found) {
          std::vector<asio::ip::address> addresses;
          for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
          done(ec, std::move(addresses));
        });
    return [weak = std::weak_ptr(resolver)] {
      if (auto r = weak.lock()) r->cancel();
    };
  };
}

asio::awaitable<Result<std::vector<asio::ip::address>>> lookup_host_with(
    StartLookup start, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, ContextPtr ctx) {
  const auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>(ex);
  auto call_off = start(ex, host, port,
                        [pending](boost::system::error_code ec,
                                  std::vector<asio::ip::address> addresses) {
                          pending->ec = ec;
                          pending->addresses = std::move(addresses);
                          pending->done = true;
                          pending->wake.cancel();
                        });
  if (!pending->done) {
    auto [ec] = co_await with_deadline(pending->wake.async_wait(asio::deferred), deadline, ctx);
    if (!pending->done) {  // the deadline or the context ended the wait: ec says which
      if (call_off) call_off();
      co_return fail(to_error(ec));
    }
  }
  if (pending->ec) co_return fail(to_error(pending->ec));
  co_return std::move(pending->addresses);
}

}  // namespace detail

asio::awaitable<Result<std::vector<asio::ip::address>>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ContextPtr ctx) {
  return detail::lookup_host_with(detail::system_lookup(), std::move(host), port, deadline,
                                  std::move(ctx));
}

}  // namespace zelvan::net
