#include "net/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "net/deadline.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Addresses = std::vector<asio::ip::address>;

// A lookup that answers after `after` (never when empty) with ec and one address, and does
// not stop when called off, like the system's once it runs.
struct StubLookup {
  std::optional<std::chrono::milliseconds> after;
  boost::system::error_code ec;
  int called_off = 0;
  bool answered = false;

  detail::StartLookup start() {
    return [this](const asio::any_io_executor& ex, const std::string&, std::uint16_t,
                  detail::LookupDone done) -> std::function<void()> {
      if (after) {
        auto t = std::make_shared<asio::steady_timer>(ex, *after);
        t->async_wait([this, t, done](boost::system::error_code) {
          answered = true;
          done(ec, Addresses{asio::ip::make_address("192.0.2.1")});
        });
      }
      return [this] { ++called_off; };
    };
  }
};

struct Outcome {
  Result<Addresses> r;
  Clock::duration took;
};

// Runs the lookup on a context of its own until everything on it, the late answer too, is done.
Outcome run(StubLookup& stub, Clock::duration limit, ContextPtr ctx = {},
            std::optional<std::chrono::milliseconds> cancel_after = {}) {
  asio::io_context io;
  if (cancel_after) {
    auto t = std::make_shared<asio::steady_timer>(io, *cancel_after);
    t->async_wait([t, ctx](boost::system::error_code) { ctx->cancel(); });
  }
  const auto start = Clock::now();
  std::optional<Outcome> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await detail::lookup_host_with(stub.start(), "stub.test", 53, Clock::now() + limit,
                                               ctx);
    out = Outcome{std::move(r), Clock::now() - start};
  }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Lookup, GivesUpAtItsLimitWhateverTheLookupDoes) {
  {
    SCOPED_TRACE("answered in time");
    StubLookup stub;
    stub.after = 0ms;
    auto o = run(stub, 2s);
    ASSERT_TRUE(o.r) << o.r.error().message();
    EXPECT_EQ(*o.r, Addresses{asio::ip::make_address("192.0.2.1")});
    EXPECT_EQ(stub.called_off, 0);
  }
  {
    SCOPED_TRACE("failed lookup");
    StubLookup stub;
    stub.after = 0ms;
    stub.ec = asio::error::host_not_found;
    auto o = run(stub, 2s);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().message(), to_error(asio::error::host_not_found).message());
  }
  {
    SCOPED_TRACE("answered after the limit");
    StubLookup stub;
    stub.after = 400ms;
    auto o = run(stub, 50ms);
    ASSERT_FALSE(o.r);
    EXPECT_TRUE(is_timeout(o.r.error())) << o.r.error().message();
    EXPECT_LT(o.took, 400ms) << "waited for the lookup";
    EXPECT_EQ(stub.called_off, 1);
    EXPECT_TRUE(stub.answered) << "the late answer was still delivered, and dropped";
  }
  {
    SCOPED_TRACE("never answered, the context ends");
    StubLookup stub;
    auto ctx = Context::with_cancel(Context::background());
    auto o = run(stub, 1h, ctx, 30ms);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error(), context_canceled);
    EXPECT_EQ(stub.called_off, 1);
  }
}

TEST(Lookup, SystemLookupFindsLocalhost) {
  asio::io_context io;
  auto f = asio::co_spawn(io, lookup_host("localhost", 53, Clock::now() + 10s), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::any_of(r->begin(), r->end(), [](const auto& a) { return a.is_loopback(); }));
}

}  // namespace
}  // namespace zelvan::net
