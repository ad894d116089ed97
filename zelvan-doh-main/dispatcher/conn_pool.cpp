#include "zelvan-doh-main/dispatcher/conn_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvan::dispatcher {

namespace asio = boost::asio;

connPool::connPool(Private, asio::any_io_executor ex, std::int64_t size, clock::duration ttl,
                   clock::duration cleanerInterval)
    : maxSize(size), ttl(ttl), cleanerInterval(cleanerInterval), ex_(std::move(ex)) {}

Result<std::shared_ptr<connPool>> newConnPool(asio::any_io_executor ex, std::int64_t size,
                                              connPool::clock::duration ttl,
                                              connPool::clock::duration cleanerInterval) {
  if (size <= 0 || ttl <= connPool::clock::duration::zero() ||
      cleanerInterval <= connPool::clock::duration::zero()) {
    return failf("invalid arguments in newConnPool");
  }
  return std::make_shared<connPool>(connPool::Private{}, std::move(ex), size, ttl,
                                    cleanerInterval);
}

ConnPtr connPool::get() {
  poolElem e;
  {
    std::lock_guard lock(mu);
    if (pool.empty()) return nullptr;
    e = std::move(pool.back());
    pool.pop_back();
  }
  if (clock::now() > e.expiredTime) {
    e.c->close();
    return nullptr;
  }
  return std::move(e.c);
}

void connPool::put(ConnPtr conn) {
  ConnPtr evicted;
  {
    std::lock_guard lock(mu);
    if (static_cast<std::int64_t>(pool.size()) >= maxSize) {
      evicted = std::move(pool.front().c);
      pool.pop_front();
    }
    // A configured time to live can reach beyond what the clock counts: it then never ends.
    const auto now = clock::now();
    const auto expires =
        ttl >= clock::time_point::max() - now ? clock::time_point::max() : now + ttl;
    pool.push_back(poolElem{std::move(conn), expires});
  }
  if (evicted) evicted->close();
  tryStartCleanerTask();
}

std::pair<std::size_t, std::size_t> connPool::clean() {
  const auto now = clock::now();
  std::size_t removed = 0;
  std::erase_if(pool, [&](poolElem& e) {
    if (e.expiredTime >= now) return false;
    e.c->close();
    ++removed;
    return true;
  });
  return {removed, pool.size()};
}

asio::awaitable<void> connPool::startCleaner() {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  for (;;) {
    ticker.expires_after(cleanerInterval);
    auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu);
    // Stopping is marked under the lock: a put() that comes after sees the cleaner gone and
    // starts a new one, one that came before kept the pool from being empty.
    if (ec || clean().second == 0) {  // ec: the io_context is going away
      cleanerStatus.store(0, std::memory_order_release);
      co_return;
    }
  }
}

void connPool::tryStartCleanerTask() {
  std::int32_t idle = 0;
  if (!cleanerStatus.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;
  // The task keeps the pool alive while it runs.
  asio::co_spawn(
      ex_,
      [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->startCleaner(); },
      asio::detached);
}

std::size_t connPool::size() {
  std::lock_guard lock(mu);
  return pool.size();
}

}  // namespace zelvan::dispatcher
