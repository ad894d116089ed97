#pragma once
// connPool: the idle connections of one upstream. Each waits with an expiry time; get() takes
// the newest and closes it instead when it has expired, put() evicts the oldest when the pool
// is full. A cleaner task closes expired connections every cleanerInterval and exists only
// while the pool holds any: the first put starts it, the first pass that leaves the pool
// empty ends it.
//
// A connection belongs to the pool while it waits there and to exactly one exchange between
// get and put; whoever owns it last closes it. The lock is held for list operations only (and
// by the cleaner while it closes expired connections), never across network I/O.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace zelvan::dispatcher {

// A connection to an upstream: a connected UDP socket, a TCP stream or a TLS stream. Its I/O
// object lives on a strand of its own, and every exchange over it runs on that strand, so
// that deadlines may cancel its operations safely from a multi-threaded io_context.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Ends the connection; pending operations complete with an error. Safe to repeat.
  virtual void close() noexcept = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

class connPool : public std::enable_shared_from_this<connPool> {
  struct Private {};

 public:
  using clock = std::chrono::steady_clock;

  struct poolElem {
    ConnPtr c;
    clock::time_point expiredTime;  // time of the put plus ttl
  };

  connPool(Private, boost::asio::any_io_executor ex, std::int64_t size, clock::duration ttl,
           clock::duration cleanerInterval);
  friend Result<std::shared_ptr<connPool>> newConnPool(boost::asio::any_io_executor ex,
                                                       std::int64_t size, clock::duration ttl,
                                                       clock::duration cleanerInterval);

  // The newest idle connection, or null when there is none or it has expired (it is closed
  // then; older ones are left to the cleaner).
  ConnPtr get();
  // Keeps conn as the newest idle connection, closing the oldest when maxSize are idle, and
  // starts the cleaner unless it runs.
  void put(ConnPtr conn);

  // Closes and unlinks every expired connection; gives (removed, remaining). The caller holds
  // mu.
  std::pair<std::size_t, std::size_t> clean();
  // The cleaning loop: a pass every cleanerInterval until one leaves the pool empty.
  boost::asio::awaitable<void> startCleaner();
  // Starts startCleaner() as a task unless one runs (cleanerStatus 0 -> 1; back to 0 at its
  // end).
  void tryStartCleanerTask();

  // Idle connections now.
  std::size_t size();

  const std::int64_t maxSize;
  const clock::duration ttl;
  const clock::duration cleanerInterval;
  std::atomic<std::int32_t> cleanerStatus{0};  // 1 while a cleaner task runs
  std::mutex mu;                               // guards pool

 private:
  const boost::asio::any_io_executor ex_;  // where the cleaner runs
  // Oldest at the front, newest at the back. Expiry times grow from front to back, since
  // every put adds the same ttl to a monotonic clock.
  std::deque<poolElem> pool;
};

// An empty pool; size, ttl and cleanerInterval must all be positive, else "invalid arguments
// in newConnPool". The cleaner task runs on ex.
Result<std::shared_ptr<connPool>> newConnPool(boost::asio::any_io_executor ex, std::int64_t size,
                                              connPool::clock::duration ttl,
                                              connPool::clock::duration cleanerInterval);

}  // namespace zelvan::dispatcher
