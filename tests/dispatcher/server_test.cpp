#include "zelvan-doh-main/dispatcher/dispatcher.hpp"

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"
#include "dispatcher/dns_support.hpp"
#include "servers/loopback_dial.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers by the first label of the question name:
//   big60000 / big3000 / big1200  a reply of that many bytes
//   pair               3000 bytes, at the same moment as the other query of its pair
//   slow               after 300 ms
//   drop               declines (no reply, no error)
//   otherwise          at once, one A record
// and remembers, by the name's second label, the threads that its queries ran on.
class StubUpstream final : public Upstream {
 public:
  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr, QueryPtr query) override {
    const std::string& name = query->question.at(0).name;
    const std::string label = name.substr(0, name.find('.'));
    {
      std::lock_guard lock(mu_);
      const auto rest = name.substr(label.size() + 1);
      threads_[rest.substr(0, rest.find('.'))].insert(std::this_thread::get_id());
    }
    if (label == "drop") co_return MsgPtr();
    if (label == "slow") co_await sleep(300ms);
    if (label == "pair") co_await pair_up();
    if (label == "big3000" || label == "pair") {
      co_return std::make_shared<dns::Msg>(test::make_reply_of_size(*query, 3000));
    }
    if (label == "big60000") {
      co_return std::make_shared<dns::Msg>(test::make_reply_of_size(*query, 60000));
    }
    if (label == "big1200") {
      co_return std::make_shared<dns::Msg>(test::make_reply_of_size(*query, 1200));
    }
    co_return std::make_shared<dns::Msg>(test::make_a_reply(*query, {192, 0, 2, 7}));
  }

 private:
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Both queries of a pair wait for the same moment, so that their replies are ready together
  // and go through the same steps side by side.
  asio::awaitable<void> pair_up() {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (pair_at_ < Clock::now()) pair_at_ = Clock::now() + 30ms;
      at = pair_at_;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  Clock::time_point pair_at_;
  std::map<std::string, std::set<std::thread::id>> threads_;

 public:
  std::set<std::thread::id> threads_of(const std::string& group) {
    std::lock_guard lock(mu_);
    return threads_[group];
  }
};

// Plain POSIX clients with timeouts, independent of the code under test.
class Client {
 public:
  explicit Client(int type) : fd_(::socket(AF_INET, type, 0)) {}
  Client(int type, std::uint16_t port) : Client(type) { connect(port); }

  bool connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  bool send(const std::vector<std::uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // One datagram, or nothing within the timeout.
  std::optional<std::vector<std::uint8_t>> recv_datagram(std::chrono::milliseconds timeout) {
    if (!readable(timeout)) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // Exactly n stream bytes, or nothing when the stream ends or the time runs out first.
  std::optional<std::vector<std::uint8_t>> recv_exact(std::size_t n,
                                                      std::chrono::milliseconds timeout = 3s) {
    std::vector<std::uint8_t> buf(n);
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (have < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return std::nullopt;
      ssize_t got = ::recv(fd_, buf.data() + have, n - have, 0);
      if (got <= 0) return std::nullopt;
      have += static_cast<std::size_t>(got);
    }
    return buf;
  }

  // One framed message.
  std::optional<dns::Msg> recv_framed(std::chrono::milliseconds timeout = 3s) {
    auto prefix = recv_exact(2, timeout);
    if (!prefix) return std::nullopt;
    auto body = recv_exact(std::size_t{(*prefix)[0]} << 8 | (*prefix)[1], timeout);
    if (!body) return std::nullopt;
    auto msg = dns::unpack(*body);
    if (!msg) return std::nullopt;
    return *msg;
  }

  // Every stream byte until the peer closes or the time runs out; ended tells which.
  std::vector<std::uint8_t> recv_all(std::chrono::milliseconds timeout, bool& ended) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(65536);
    const auto until = std::chrono::steady_clock::now() + timeout;
    ended = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return out;
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got <= 0) {
        ended = true;
        return out;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
  }

  // The peer closed the stream (end of file or reset) within the timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    if (!readable(timeout)) return false;
    std::uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  bool readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  int fd_;
  bool connected_ = false;
};

std::vector<std::uint8_t> wire(const dns::Msg& m) { return *dns::pack(m); }

std::vector<std::uint8_t> framed(const dns::Msg& m) {
  auto w = wire(m);
  std::vector<std::uint8_t> out(2 + w.size());
  out[0] = static_cast<std::uint8_t>(w.size() >> 8);
  out[1] = static_cast<std::uint8_t>(w.size());
  std::copy(w.begin(), w.end(), out.begin() + 2);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    dispatcher_log().set_sink(sink_);
    dispatcher_log().set_level(LogLevel::debug);
    d_.upstreams["stub"] = stub_;
  }
  void TearDown() override {
    stop();
    dispatcher_log().set_sink(stderr_sink());
    dispatcher_log().set_level(LogLevel::info);
  }

  // Runs StartServer with these bind addresses.
  void start(std::vector<std::string> binds) {
    config_->Dispatcher.Bind = std::move(binds);
    running_ = true;
    asio::co_spawn(strand_, d_.StartServer(),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e, Error err) {
                     if (e) err = Error("StartServer threw");
                     result_.set_value(std::move(err));
                   }));
  }

  // StartServer's error, once it has returned.
  std::optional<std::string> result(std::chrono::milliseconds wait = 3s) {
    if (result_future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    if (!finished_) finished_ = std::string(result_future_.get().message());
    return finished_;
  }

  // The addresses of the started listeners, "udp 127.0.0.1:1234", in start order.
  std::vector<std::string> started(std::size_t want) {
    static const std::regex line("StartServer: (udp|tcp) server started at ([^\" ]+)");
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> out;
      for (const auto& l : sink_->lines()) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out.push_back(m[1].str() + " " + m[2].str());
      }
      if (out.size() >= want || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Starts one listener on a free port of 127.0.0.1 and gives that port.
  std::uint16_t listen(const std::string& proto) {
    start({proto + "://127.0.0.1:0"});
    auto s = started(1);
    if (s.size() != 1) {
      ADD_FAILURE() << "no listener started";
      return 0;
    }
    return port_of(s[0]);
  }

  static std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  void stop() {
    if (!running_ || finished_) return;
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    result();
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  Dispatcher d_{config_};  // outlives every task: destroyed after the io threads
  std::shared_ptr<StubUpstream> stub_ = std::make_shared<StubUpstream>();
  std::shared_ptr<MemorySink> sink_;
  test::IoThreads io_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_.io());
  asio::cancellation_signal stop_;
  std::promise<Error> result_;
  std::future<Error> result_future_ = result_.get_future();
  bool running_ = false;
  std::optional<std::string> finished_;
};

TEST_F(ServerTest, BadBindListsAreRefused) {
  struct Case {
    std::vector<std::string> binds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "no address to bind"},
      {{"tcp:/127.0.0.1:53"}, "invalid bind address: tcp:/127.0.0.1:53"},
      {{"127.0.0.1:53"}, "invalid bind address: 127.0.0.1:53"},
      {{"udp://tcp://127.0.0.1:53"}, "invalid bind address: udp://tcp://127.0.0.1:53"},
      {{"TCP://127.0.0.1:53"}, "invalid bind protocol: TCP"},
      {{"tcp://127.0.0.1:0", "tls://127.0.0.1:0"}, "invalid bind protocol: tls"},
      {{"udp://127.0.0.1"}, "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    config_->Dispatcher.Bind = c.binds;
    Error err = io_.run(d_.StartServer());
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(ServerTest, EveryBindAddressGetsAListenerAndAnInfoLine) {
  start({"tcp://127.0.0.1:0", "udp://127.0.0.1:0"});
  auto s = started(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].starts_with("tcp 127.0.0.1:")) << s[0];
  EXPECT_TRUE(s[1].starts_with("udp 127.0.0.1:")) << s[1];
  EXPECT_EQ(lines_with("level=info").size(), 2u);
  EXPECT_FALSE(result(50ms)) << "StartServer returned while its listeners serve";
}

// A later bind that fails ends StartServer with the socket layer's own error, and the
// listeners opened before are closed again.
TEST_F(ServerTest, FailingSecondBindClosesTheFirstListener) {
  asio::io_context local;
  asio::ip::udp::socket taken(local, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto taken_port = taken.local_endpoint().port();

  start({"tcp://127.0.0.1:0", "udp://127.0.0.1:" + std::to_string(taken_port)});
  auto err = result();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Address already in use");
  auto s = started(1);
  ASSERT_EQ(s.size(), 1u);
  const auto first_port = port_of(s[0]);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    Client c(SOCK_STREAM, first_port);
    refused = !c.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the first listener still accepts";
}

// The UDP listener waits for its socket in one of two ways: on contexts that one thread each
// runs (as the program's are) it waits for readiness and takes batches; elsewhere its receive
// waits. Its tests run both ways.
class ServerUDPTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (GetParam()) {
      pool_.start();
      d_.executors = pool_.executors();
    }
  }

  asio::io_context pool_main_{1};
  IoPool pool_{pool_main_, 2};
};

INSTANTIATE_TEST_SUITE_P(Contexts, ServerUDPTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneThreadEach" : "Shared"; });

TEST_P(ServerUDPTest, UDPAnswersWholeMessagesAndIgnoresRunts) {
  const auto port = listen("udp");
  Client c(SOCK_DGRAM, port);

  ASSERT_TRUE(c.send(std::vector<std::uint8_t>(11, 0)));
  EXPECT_FALSE(c.recv_datagram(200ms)) << "an 11-byte datagram was answered";
  ASSERT_TRUE(c.send(std::vector<std::uint8_t>(40, 0xff)));
  EXPECT_FALSE(c.recv_datagram(200ms)) << "an undecodable datagram was answered";
  EXPECT_EQ(lines_with("listenAndServeUDP").size(), 0u);

  // 1200 bytes to a client without EDNS0: sent whole, not truncated.
  const dns::Msg q = test::make_query("big1200.example.");
  ASSERT_TRUE(c.send(wire(q)));
  auto reply = c.recv_datagram(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 1200u);
  auto msg = dns::unpack(*reply);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->header.id, q.header.id);
  EXPECT_FALSE(msg->header.truncated);
  EXPECT_EQ(lines_with("listenAndServeUDP 127.0.0.1:" + std::to_string(port) + ": new query from 127.0.0.1:").size(), 1u);
}

// A burst from two clients: the replies that become ready together go out together, more of
// them than one send takes, and each reaches its own client whole, a reply too long to be
// gathered with the others among them.
TEST_P(ServerUDPTest, UDPBurstRepliesEachReachTheirClientWhole) {
  const auto port = listen("udp");
  Client a(SOCK_DGRAM, port), b(SOCK_DGRAM, port);
  constexpr int kEach = 100;
  // id -> expected reply size (0: an ordinary answer)
  std::map<std::uint16_t, std::size_t> want_a, want_b;
  for (int i = 0; i < kEach; ++i) {
    for (auto* side : {&want_a, &want_b}) {
      const bool first = side == &want_a;
      const char* label = i % 25 == 7 ? "big3000" : i % 10 == 3 ? "big1200" : "a";
      dns::Msg q = test::make_query(std::string(label) + ".burst.example.");
      q.header.id = static_cast<std::uint16_t>(first ? i : 1000 + i);
      (*side)[q.header.id] = label[0] == 'b' ? std::stoul(label + 3) : 0;
      ASSERT_TRUE((first ? a : b).send(wire(q)));
    }
  }
  for (auto [client, want] : {std::pair{&a, &want_a}, std::pair{&b, &want_b}}) {
    std::map<std::uint16_t, std::size_t> got;
    while (got.size() < want->size()) {
      auto reply = client->recv_datagram(3s);
      ASSERT_TRUE(reply) << got.size() << " replies of " << want->size();
      auto m = dns::unpack(*reply);
      ASSERT_TRUE(m);
      ASSERT_TRUE(want->contains(m->header.id)) << "a reply for the other client: " << m->header.id;
      EXPECT_FALSE(got.contains(m->header.id)) << "a second reply to " << m->header.id;
      got[m->header.id] = (*want)[m->header.id] == 0 ? 0 : reply->size();
    }
    EXPECT_EQ(got, *want);
  }
  EXPECT_TRUE(lines_with("failed to send reply back").empty()) << sink_->text();
}

// Each UDP listener keeps its queries on one thread; TCP connections go to the threads in turn.
TEST_F(ServerTest, ListenersAndConnectionsAreSpreadOverTheExecutors) {
  asio::io_context main_io(1);
  IoPool pool(main_io, 2);
  pool.start();
  d_.executors = pool.executors();
  start({"udp://127.0.0.1:0", "udp://127.0.0.1:0", "tcp://127.0.0.1:0"});
  const auto s = started(3);
  ASSERT_EQ(s.size(), 3u);

  auto ask_udp = [](std::uint16_t port, const std::string& name) {
    Client c(SOCK_DGRAM, port);
    const dns::Msg q = test::make_query(name);
    return c.send(wire(q)) && c.recv_datagram(2s).has_value();
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ask_udp(port_of(s[0]), "a.udp1.example."));
    ASSERT_TRUE(ask_udp(port_of(s[1]), "a.udp2.example."));
  }
  std::vector<std::unique_ptr<Client>> conns;
  for (const char* group : {"tcp1", "tcp2"}) {
    conns.push_back(std::make_unique<Client>(SOCK_STREAM, port_of(s[2])));
    ASSERT_TRUE(conns.back()->send(framed(test::make_query(std::string("a.") + group + ".example."))));
    ASSERT_TRUE(conns.back()->recv_framed());
  }

  const auto udp1 = stub_->threads_of("udp1");
  const auto udp2 = stub_->threads_of("udp2");
  const auto tcp1 = stub_->threads_of("tcp1");
  const auto tcp2 = stub_->threads_of("tcp2");
  EXPECT_EQ(udp1.size(), 1u) << "the queries of one UDP listener changed threads";
  EXPECT_EQ(udp2.size(), 1u);
  EXPECT_NE(udp1, udp2) << "both UDP listeners on one thread";
  EXPECT_NE(tcp1, tcp2) << "both TCP connections on one thread";
  // The listeners are closed on their own threads, which must still run for that.
  conns.clear();
  stop();
  // Tasks of each side still hold on to the other: the TCP listener, on io_, hands its next
  // connection to the pool, and the pool's listeners hold the server's error channel, made
  // on io_. So io_'s threads end first, then the pool goes while io_ is still there.
  io_.stop();
}

TEST_F(ServerTest, QueryThatNoUpstreamAnswersGetsNoReplyAndOneWarning) {
  start({"udp://127.0.0.1:0", "tcp://127.0.0.1:0"});
  auto s = started(2);
  ASSERT_EQ(s.size(), 2u);
  for (const auto& address : s) {
    const bool udp = address.starts_with("udp");
    SCOPED_TRACE(address);
    const auto port = port_of(address);
    Client c(udp ? SOCK_DGRAM : SOCK_STREAM, port);
    const dns::Msg q = test::make_query("drop.example.");
    if (udp) {
      ASSERT_TRUE(c.send(wire(q)));
      EXPECT_FALSE(c.recv_datagram(300ms));
    } else {
      ASSERT_TRUE(c.send(framed(q)));
      EXPECT_FALSE(c.recv_framed(300ms));
    }
    const std::string prefix = udp ? "listenAndServeUDP" : "listenAndServeTCP";
    auto warnings = lines_with(prefix + " 127.0.0.1:" + std::to_string(port) +
                               ": query failed: all upstreams failed or not respond in time");
    ASSERT_EQ(warnings.size(), 1u) << sink_->text();
    EXPECT_NE(warnings[0].find("level=warning"), std::string::npos);
    EXPECT_NE(warnings[0].find("id=" + std::to_string(q.header.id)), std::string::npos);
  }
}

TEST_P(ServerUDPTest, UDPListenerAtItsBoundReadsOnOnceAQueryEnds) {
  d_.serverTimings.udpInFlight = 2;
  const auto port = listen("udp");
  Client c(SOCK_DGRAM, port);
  ASSERT_TRUE(c.connected());
  const dns::Msg slow1 = test::make_query("slow.one.example.");
  const dns::Msg slow2 = test::make_query("slow.two.example.");
  const dns::Msg fast = test::make_query("fast.three.example.");
  // Measured from before the slow ones: their 300 ms cannot have ended before then, however
  // late this thread wakes from its sleep.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(wire(slow1)));
  ASSERT_TRUE(c.send(wire(slow2)));
  std::this_thread::sleep_for(100ms);  // both taken: the listener is at its bound
  ASSERT_TRUE(c.send(wire(fast)));

  // The slow queries take 300 ms; the fast one is read only once one of them has ended.
  std::vector<std::uint16_t> ids;
  std::chrono::steady_clock::duration fast_after{};
  for (int i = 0; i < 3; ++i) {
    auto got = c.recv_datagram(3s);
    ASSERT_TRUE(got) << "reply " << i;
    auto m = dns::unpack(*got);
    ASSERT_TRUE(m);
    ids.push_back(m->header.id);
    if (m->header.id == fast.header.id) fast_after = std::chrono::steady_clock::now() - sent;
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), fast.header.id), ids.end());
  EXPECT_GE(fast_after, 250ms) << "the fast query was read past the bound";
}

TEST_F(ServerTest, TCPServesQueriesOfOneConnectionConcurrently) {
  const auto port = listen("tcp");
  Client c(SOCK_STREAM, port);
  ASSERT_TRUE(c.connected());
  const dns::Msg slow = test::make_query("slow.example.");
  const dns::Msg fast = test::make_query("fast.example.");
  auto both = framed(slow);
  auto second = framed(fast);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.send(both));

  auto r1 = c.recv_framed();
  auto r2 = c.recv_framed();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->header.id, fast.header.id) << "the fast reply waited for the slow one";
  EXPECT_EQ(r2->header.id, slow.header.id);
}

TEST_F(ServerTest, TCPFramesA3000ByteReplyWhole) {
  const auto port = listen("tcp");
  Client c(SOCK_STREAM, port);
  const dns::Msg q = test::make_query("big3000.example.");
  ASSERT_TRUE(c.send(framed(q)));
  auto prefix = c.recv_exact(2);
  ASSERT_TRUE(prefix);
  EXPECT_EQ((*prefix)[0], 0x0B);
  EXPECT_EQ((*prefix)[1], 0xB8);
  auto body = c.recv_exact(3000);
  ASSERT_TRUE(body);
  auto msg = dns::unpack(*body);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->header.id, q.header.id);
}

// Two long replies finishing at the same moment on one connection: each takes two writes, and
// without the connection's write lock the second reply's first write lands between them.
TEST_F(ServerTest, TCPLongRepliesDoNotInterleave) {
  const auto port = listen("tcp");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Client c(SOCK_STREAM, port);
    const dns::Msg a = test::make_query("pair.a.example.");
    const dns::Msg b = test::make_query("pair.b.example.");
    auto both = framed(a);
    auto second = framed(b);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(c.send(both));
    auto r1 = c.recv_framed();
    auto r2 = c.recv_framed();
    ASSERT_TRUE(r1 && r2) << "a reply did not decode: frames interleaved";
    EXPECT_EQ(test::packed_size(*r1), 3000u);
    EXPECT_NE(r1->header.id, r2->header.id);
    for (const auto* r : {&*r1, &*r2}) {
      EXPECT_TRUE(r->header.id == a.header.id || r->header.id == b.header.id);
      EXPECT_EQ(r->question, r->header.id == a.header.id ? a.question : b.question);
    }
  }
}

// A client that stops reading lets replies pile up until one is cut short by its write
// deadline. Its length prefix has promised bytes that never came: anything written after it
// would be read as its rest, so the connection ends there and nothing follows the cut.
TEST_F(ServerTest, TCPReplyCutShortEndsTheConnection) {
  d_.serverTimings.write = 100ms;
  const auto port = listen("tcp");

  // More than the kernel buffers of both ends hold, then a reply that comes after the cut.
  std::map<std::uint16_t, std::vector<std::uint8_t>> expected;  // framed, by ID
  std::vector<std::uint8_t> queries;
  for (int i = 0; i < 80; ++i) {
    dns::Msg q = test::make_query("big60000.n" + std::to_string(i) + ".example.");
    q.header.id = static_cast<std::uint16_t>(1000 + i);
    expected[q.header.id] = framed(test::make_reply_of_size(q, 60000));
    auto f = framed(q);
    queries.insert(queries.end(), f.begin(), f.end());
  }
  dns::Msg later = test::make_query("slow.example.");
  later.header.id = 7;
  expected[later.header.id] = framed(test::make_a_reply(later, {192, 0, 2, 7}));
  auto f = framed(later);
  queries.insert(queries.end(), f.begin(), f.end());

  // The write that meets its deadline usually has part of its frame out. When it had none
  // (the buffers full at a frame's end: a frame's rest, under 64 KiB, tends to go into the
  // kernel whole or not at all, and a slow run under ThreadSanitizer meets that often), nothing
  // was cut and the connection may go on: the whole exchange is tried again, up to 8 times.
  std::size_t whole = 0;
  bool cut = false;
  bool ended = false;
  for (int attempt = 0; attempt < 8 && !cut; ++attempt) {
    Client c(SOCK_STREAM);
    c.set_receive_buffer(4096);
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(queries));

    std::this_thread::sleep_for(200ms);  // past the write deadline, before the slow reply
    ended = false;
    const auto got = c.recv_all(1500ms, ended);

    // Whole frames, each exactly a reply to one of the queries, and at most one cut frame at
    // the very end.
    std::size_t pos = 0;
    whole = 0;
    while (pos < got.size()) {
      const std::size_t left = got.size() - pos;
      std::uint16_t id = 0;
      if (left >= 4) id = static_cast<std::uint16_t>(got[pos + 2] << 8 | got[pos + 3]);
      const auto want = expected.find(id);
      if (left >= 4) {
        ASSERT_NE(want, expected.end()) << "a frame at octet " << pos << " answers no query";
      }
      const std::size_t n = left < 4 ? left : std::min(left, want->second.size());
      if (left >= 4) {
        ASSERT_TRUE(std::equal(got.begin() + pos, got.begin() + pos + n, want->second.begin()))
            << "the frame at octet " << pos << " holds bytes of another reply";
      }
      if (left < 4 || n < want->second.size()) {
        cut = true;
        break;
      }
      pos += n;
      ++whole;
    }
    EXPECT_GT(whole, 0u);
  }
  EXPECT_TRUE(cut) << "no reply was cut short in eight tries: the buffers held all " << whole;
  if (cut) {
    EXPECT_TRUE(ended) << "the connection stayed open after a cut frame";
  }
  EXPECT_FALSE(lines_with("failed to send reply back, writeMsgToTCP").empty());
}

TEST_F(ServerTest, TCPConnectionEnds) {
  d_.serverTimings.tcpIdle = 150ms;
  const auto port = listen("tcp");

  {
    SCOPED_TRACE("length prefix 5");
    Client c(SOCK_STREAM, port);
    ASSERT_TRUE(c.send({0x00, 0x05, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(c.closed_by_peer(1s));
  }
  {
    SCOPED_TRACE("undecodable message");
    Client c(SOCK_STREAM, port);
    std::vector<std::uint8_t> bad{0x00, 0x20};
    bad.resize(2 + 0x20, 0xff);
    ASSERT_TRUE(c.send(bad));
    EXPECT_TRUE(c.closed_by_peer(1s));
  }
  {
    SCOPED_TRACE("idle after a query");
    Client c(SOCK_STREAM, port);
    // The idle time runs from the server's read of the query, which comes after this.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(framed(test::make_query("a.example."))));
    ASSERT_TRUE(c.recv_framed());
    EXPECT_TRUE(c.closed_by_peer(2s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
  }
  EXPECT_EQ(lines_with("level=warning").size(), 0u) << "connection ends are silent";
}

// Out of file descriptors, accepting fails: a warning and a pause each time (no busy loop),
// and the waiting connection is served once descriptors are free again.
TEST_F(ServerTest, TemporaryAcceptErrorsPauseAndAcceptingGoesOn) {
  d_.serverTimings.pause = 50ms;
  const auto port = listen("tcp");
  Client c(SOCK_STREAM);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool connected = c.connect(port);  // needs no new descriptor on our side
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);

  const dns::Msg q = test::make_query("a.example.");
  ASSERT_TRUE(c.send(framed(q)));
  auto reply = c.recv_framed();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, q.header.id);
  const auto warnings = lines_with("listenAndServeTCP: Accept: temporary err: ");
  EXPECT_GE(warnings.size(), 2u);
  EXPECT_LE(warnings.size(), 10u) << "accepting did not pause";
  if (!warnings.empty()) {
    EXPECT_NE(warnings[0].find("level=warning"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvan::dispatcher
