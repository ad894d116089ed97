#include "net/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"

namespace zelvan::net {
namespace {

namespace asio = boost::asio;

bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

TEST(Strands, OnlyAContextSeveralThreadsMayRunGetsThem) {
  asio::io_context shared;
  const asio::any_io_executor plain = shared.get_executor();
  EXPECT_TRUE(is_strand(new_strand(plain)));
  EXPECT_TRUE(is_strand(strand_of(plain)));
  EXPECT_NE(new_strand(plain), new_strand(plain)) << "two strands beside each other";

  // A pool's contexts are each run by one thread: the context's own executor serialises.
  asio::io_context main(1);
  IoPool pool(main, 2);
  for (const auto& ex : pool.executors()) {
    EXPECT_FALSE(is_strand(new_strand(ex)));
    EXPECT_EQ(new_strand(ex), strand_of(ex));
    EXPECT_EQ(new_strand(asio::make_strand(ex)), new_strand(ex)) << "a strand is unwrapped";
    EXPECT_EQ(&asio::query(new_strand(ex), asio::execution::context),
              &asio::query(ex, asio::execution::context));
  }
  EXPECT_NE(new_strand(pool.executors()[0]), new_strand(pool.executors()[1]));
}

}  // namespace
}  // namespace zelvan::net
