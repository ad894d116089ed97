#include "net/datagram_batch.hpp"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelvan::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class DatagramBatchTest : public ::testing::Test {
 protected:
  DatagramBatchTest() {
    for (auto* s : {&receiver_, &first_, &second_}) {
      s->open(udp::v4());
      s->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    receiver_.non_blocking(true);
  }

  void send(udp::socket& from, const std::string& text) {
    from.send_to(asio::buffer(text), receiver_.local_endpoint());
  }

  asio::io_context io_;
  udp::socket receiver_{io_}, first_{io_}, second_{io_};
};

TEST_F(DatagramBatchTest, TakesWhatIsQueuedInOrderWithSendersAndCutsLongDatagrams) {
  DatagramBatch batch(4, 8);
  send(first_, "one");
  send(second_, "two, cut to eight bytes");
  send(first_, "");
  boost::system::error_code ec;
  ASSERT_EQ(batch.receive(receiver_, ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(text_of(batch.data(0)), "one");
  EXPECT_EQ(batch.from(0), first_.local_endpoint());
  // Cut to the buffer; Windows gives none of a longer datagram's bytes.
  EXPECT_TRUE(text_of(batch.data(1)) == "two, cut" || batch.data(1).empty())
      << text_of(batch.data(1));
  EXPECT_EQ(batch.from(1), second_.local_endpoint());
  EXPECT_EQ(batch.data(2).size(), 0u);
  EXPECT_EQ(batch.from(2), first_.local_endpoint());

  // Empty: nothing taken, and the caller is told to wait.
  EXPECT_EQ(batch.receive(receiver_, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(DatagramBatchTest, AFullBatchLeavesTheRestQueued) {
  DatagramBatch batch(2, 16);
  for (const char* text : {"a", "b", "c"}) send(first_, text);
  boost::system::error_code ec;
  ASSERT_EQ(batch.receive(receiver_, ec), 2u);
  EXPECT_EQ(text_of(batch.data(1)), "b");
  ASSERT_EQ(batch.receive(receiver_, ec), 1u);
  EXPECT_EQ(text_of(batch.data(0)), "c");
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace zelvan::net
