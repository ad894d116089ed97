#include "zelvan-doh-main/app/single_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/process.hpp"
#include "zelvan-doh-main/app/status.hpp"
#include "zelvan-doh-main/app/task_count.hpp"

namespace zelvan::app {
namespace {

namespace asio = boost::asio;

// A free port of the local host (the test does not touch the program's own 53335).
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(SingleProcess, TheFirstHoldsThePortTheSecondFindsIt) {
  const std::uint16_t port = free_port();
  asio::io_context first, second, third;
  const auto tasks = running_tasks();
  EXPECT_FALSE(SingleProcess(first, port));
  // Even before the first instance's loop runs, its listener is there.
  EXPECT_TRUE(SingleProcess(second, port));
  std::thread loop([&] { first.run_for(std::chrono::milliseconds(300)); });
  EXPECT_TRUE(SingleProcess(third, port));
  EXPECT_TRUE(SingleProcess(third, port));  // the guard keeps accepting
  loop.join();
  EXPECT_EQ(running_tasks(), tasks + 1);  // the first instance's guard task
}

// An instance whose listener is gone, or never was (a port that Windows keeps from every
// listener), still counts: it holds the lock.
TEST(SingleProcess, AnInstanceWithoutItsListenerStillCounts) {
  const std::uint16_t port = free_port();
  {
    asio::io_context first;
    EXPECT_FALSE(SingleProcess(first, port));
  }  // its guard task, and the listener with it, end with the context
  asio::io_context second;
  EXPECT_TRUE(SingleProcess(second, port));
}

TEST(SingleProcess, AnotherProgramOnThePortCountsAsAnInstance) {
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, {asio::ip::address_v4::loopback(), 0});
  EXPECT_TRUE(SingleProcess(io, other.local_endpoint().port()));
}

// Another instance that has bound the address but does not listen yet refuses the connect;
// the lock it holds marks it as running. A bound address alone is no instance: on Windows any
// local client may have the port as the local end of its connection.
TEST(SingleProcess, AnInstanceStartingAtTheSameMomentCountsAsOne) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "the other holds the lock" : "the port is merely bound");
    const std::uint16_t port = free_port();
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> bound;  // bound, not listening
    for (const auto& entry : resolver.resolve("localhost", std::to_string(port))) {
      auto a = std::make_unique<asio::ip::tcp::acceptor>(io);
      boost::system::error_code ec;
      a->open(entry.endpoint().protocol(), ec);
      if (!ec) a->bind(entry.endpoint(), ec);
      if (!ec) bound.push_back(std::move(a));
    }
    ASSERT_FALSE(bound.empty());
    if (locked) {
      auto taken = platform::hold_process_lock("Zelvan_DoH-" + std::to_string(port));
      ASSERT_TRUE(taken && *taken);
    }
    EXPECT_EQ(SingleProcess(io, port), locked);
  }
}

TEST(Status, RecordWording) {
  EXPECT_EQ(status_text(1234, 7),
            "printStatus: HeapObjects: 1234 NumGC: 0 PauseTotalNs: 0, NumGoroutine: 7");
}

TEST(Status, FirstRecordOneIntervalAfterTheStart) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, LogLevel::debug);
  asio::io_context io;
  asio::co_spawn(io, printStatus(std::chrono::milliseconds(100), log), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sink->lines().empty());
  io.run_for(std::chrono::milliseconds(300));
  const auto lines = sink->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=info msg=\"printStatus: HeapObjects: 0 NumGC: 0 PauseTotalNs: 0, "
                          "NumGoroutine: "),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace zelvan::app
