#include "net/datagram_batch.hpp"

#include <span>
#include <string>
#include <vector>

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

// What the receiver finds queued, as "sender:text" lines.
std::vector<std::string> drain(udp::socket& receiver) {
  std::vector<std::string> got;
  DatagramBatch batch(64, 64);
  boost::system::error_code ec;
  while (std::size_t n = batch.receive(receiver, ec)) {
    for (std::size_t i = 0; i < n; ++i) {
      got.push_back(std::to_string(batch.from(i).port()) + ":" + text_of(batch.data(i)));
    }
  }
  return got;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(DatagramBatchTest, SendsWhatWasAddedInOrderAndRefusesWhatDoesNotFit) {
  DatagramSendBatch batch(3, 8);
  const auto to = receiver_.local_endpoint();
  EXPECT_TRUE(batch.add(bytes_of("one"), to));
  EXPECT_FALSE(batch.add(bytes_of("nine byte"), to)) << "longer than a slot";
  EXPECT_TRUE(batch.add(bytes_of(""), to));
  EXPECT_TRUE(batch.add(bytes_of("three"), to));
  EXPECT_FALSE(batch.add(bytes_of("four"), to)) << "full";
  ASSERT_EQ(batch.size(), 3u);

  boost::system::error_code ec;
  EXPECT_EQ(batch.send(first_, ec), 3u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(batch.sent(), 3u);
  EXPECT_EQ(batch.send(first_, ec), 0u) << "nothing left to send";
  const auto from = std::to_string(first_.local_endpoint().port()) + ":";
  EXPECT_EQ(drain(receiver_), (std::vector<std::string>{from + "one", from, from + "three"}));

  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add(bytes_of("again"), to));
  EXPECT_EQ(batch.send(first_, ec), 1u);
  EXPECT_EQ(drain(receiver_), (std::vector<std::string>{from + "again"}));
}

// A datagram the system refuses (here: an IPv6 address on an IPv4 socket) stops the send with
// its error and stays unsent; those before it went, and those after it go once it is skipped.
TEST_F(DatagramBatchTest, ARefusedDatagramStopsTheSendUntilSkipped) {
  DatagramSendBatch batch(4, 8);
  const auto to = receiver_.local_endpoint();
  const udp::endpoint unreachable(asio::ip::address_v6::loopback(), to.port());
  for (const char* text : {"a", "b"}) batch.add(bytes_of(text), to);
  batch.add(bytes_of("refused"), unreachable);
  batch.add(bytes_of("c"), to);

  boost::system::error_code ec;
  EXPECT_EQ(batch.send(first_, ec), 2u);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block);
  EXPECT_EQ(batch.sent(), 2u);
  EXPECT_EQ(batch.send(first_, ec), 0u) << "the refused one is tried again";
  EXPECT_TRUE(ec);

  batch.skip();
  EXPECT_EQ(batch.send(first_, ec), 1u);
  EXPECT_FALSE(ec) << ec.message();
  const auto from = std::to_string(first_.local_endpoint().port()) + ":";
  EXPECT_EQ(drain(receiver_), (std::vector<std::string>{from + "a", from + "b", from + "c"}));
}

}  // namespace
}  // namespace zelvan::net
