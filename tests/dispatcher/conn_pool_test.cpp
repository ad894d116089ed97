#include "zelvan-doh-main/dispatcher/conn_pool.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection that only records whether it was closed.
class FakeConn final : public Conn {
 public:
  FakeConn(asio::any_io_executor ex, int id, std::shared_ptr<std::vector<int>> closed)
      : ex_(std::move(ex)), id_(id), closed_(std::move(closed)) {}
  asio::any_io_executor executor() override { return ex_; }
  void close() noexcept override {
    if (!is_closed_) closed_->push_back(id_);
    is_closed_ = true;
  }
  int id() const { return id_; }

 private:
  asio::any_io_executor ex_;
  int id_;
  std::shared_ptr<std::vector<int>> closed_;
  bool is_closed_ = false;
};

class ConnPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<connPool> make_pool(std::int64_t size, connPool::clock::duration ttl,
                                      connPool::clock::duration interval = 1h) {
    auto pool = newConnPool(io_.get_executor(), size, ttl, interval);
    EXPECT_TRUE(pool) << pool.error().message();
    return pool ? *pool : nullptr;
  }
  ConnPtr conn(int id) { return std::make_unique<FakeConn>(io_.get_executor(), id, closed_); }
  static int id_of(const ConnPtr& c) { return c ? static_cast<FakeConn&>(*c).id() : -1; }

  asio::io_context io_;
  std::shared_ptr<std::vector<int>> closed_ = std::make_shared<std::vector<int>>();
};

TEST_F(ConnPoolTest, RefusesNonPositiveArguments) {
  struct Case {
    std::int64_t size;
    connPool::clock::duration ttl, interval;
  };
  for (const Case c : {Case{0, 1s, 1s}, Case{-1, 1s, 1s}, Case{1, 0s, 1s}, Case{1, -1s, 1s},
                       Case{1, 1s, 0s}}) {
    auto pool = newConnPool(io_.get_executor(), c.size, c.ttl, c.interval);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "invalid arguments in newConnPool");
  }
}

TEST_F(ConnPoolTest, ReusesNewestFirst) {
  auto pool = make_pool(8, 1h);
  for (int id : {1, 2, 3}) pool->put(conn(id));
  EXPECT_EQ(id_of(pool->get()), 3);
  EXPECT_EQ(id_of(pool->get()), 2);
  pool->put(conn(4));
  EXPECT_EQ(id_of(pool->get()), 4);
  EXPECT_EQ(id_of(pool->get()), 1);
  EXPECT_EQ(pool->get(), nullptr);
  EXPECT_TRUE(closed_->empty());
}

// idle_timeout takes any count of seconds that fits: one beyond what the clock counts means
// the connection never expires, not that it has expired already.
TEST_F(ConnPoolTest, TimeToLiveBeyondTheClocksRangeNeverExpires) {
  using Ttl = connPool::clock::duration;
  for (Ttl ttl : {Ttl::max(), Ttl(std::chrono::seconds(9223372036))}) {
    auto pool = make_pool(8, ttl);
    pool->put(conn(1));
    EXPECT_EQ(id_of(pool->get()), 1);
    EXPECT_TRUE(closed_->empty());
  }
}

TEST_F(ConnPoolTest, ExpiredNewestIsClosedAndOlderOnesAreLeftToTheCleaner) {
  auto pool = make_pool(8, 20ms);
  pool->put(conn(1));
  pool->put(conn(2));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(pool->get(), nullptr);
  EXPECT_EQ(*closed_, std::vector<int>{2});
  EXPECT_EQ(pool->size(), 1u);

  pool->put(conn(3));
  std::lock_guard lock(pool->mu);
  auto [removed, remaining] = pool->clean();
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(*closed_, (std::vector<int>{2, 1}));
}

TEST_F(ConnPoolTest, FullPoolClosesTheOldest) {
  auto pool = make_pool(65535, 1h);
  for (int id = 0; id < 65535; ++id) pool->put(conn(id));
  EXPECT_TRUE(closed_->empty());
  pool->put(conn(65535));
  EXPECT_EQ(*closed_, std::vector<int>{0});
  EXPECT_EQ(pool->size(), 65535u);
  EXPECT_EQ(id_of(pool->get()), 65535);
}

TEST_F(ConnPoolTest, CleanerRunsWhileThePoolHoldsConnectionsAndStopsWhenItEmpties) {
  auto pool = make_pool(8, 30ms, 10ms);
  EXPECT_EQ(pool->cleanerStatus.load(), 0);
  pool->put(conn(1));
  EXPECT_EQ(pool->cleanerStatus.load(), 1);
  pool->put(conn(2));  // a second put starts no second cleaner

  // The cleaner is the only work: run() returns once it has ended.
  const auto start = std::chrono::steady_clock::now();
  io_.run_for(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pool->cleanerStatus.load(), 0);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(*closed_, (std::vector<int>{1, 2}));

  // The next put starts a new cleaner.
  io_.restart();
  pool->put(conn(3));
  EXPECT_EQ(pool->cleanerStatus.load(), 1);
  io_.run_for(5s);
  EXPECT_EQ(pool->cleanerStatus.load(), 0);
  EXPECT_EQ(*closed_, (std::vector<int>{1, 2, 3}));
}

TEST_F(ConnPoolTest, CleanerKeepsConnectionsThatHaveNotExpired) {
  auto pool = make_pool(8, 1h, 5ms);
  pool->put(conn(1));
  io_.run_for(50ms);
  EXPECT_EQ(pool->cleanerStatus.load(), 1);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_TRUE(closed_->empty());
}

}  // namespace
}  // namespace zelvan::dispatcher
