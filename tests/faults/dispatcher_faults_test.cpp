// A running dispatcher (StartServer on loopback UDP and TCP) against upstreams and clients
// that misbehave: upstreams that go silent, reset mid-message, send garbage, answer after the
// deadline, flap, or send GOAWAY; clients that send garbage, half a frame, keep thousands of
// idle connections or flood the UDP port. Throughout, good clients keep getting their answers;
// afterwards the process's open descriptors, the pooled buffers and messages and the live heap
// objects (coroutine frames, connections, contexts) come back to their idle level.
//
// Every time limit is short and injected; nothing waits on a clock to decide a result except
// "no reply came": the dispatcher's own query deadline bounds those waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "dispatcher/dns_support.hpp"
#include "dispatcher/transport_support.hpp"
#include "faults/fault_peer_support.hpp"
#include "net/base64url.hpp"
#include "servers/h2_server.hpp"
#include "servers/loopback_dial.hpp"
#include "servers/test_pki.hpp"
#include "zelvan-doh-main/app/heap_objects.hpp"
#include "zelvan-doh-main/dispatcher/conn_pool.hpp"
#include "zelvan-doh-main/dispatcher/dispatcher.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg.hpp"
#include "zelvan-doh-main/dispatcher/pool/msg_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"
#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"
#include "zelvan-doh-main/dispatcher/upstream_common.hpp"
#include "zelvan-doh-main/dispatcher/upstream_doh.hpp"
#include "zelvan-doh-main/dispatcher/upstream_wrapper.hpp"

// Counts live heap objects for this program (zelvan::app::live_heap_objects).
#include "zelvan-doh-main/app/count_heap_objects.inc"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FaultPeer;
using test::PeerMode;
using Clock = std::chrono::steady_clock;

// --- what "idle" means -------------------------------------------------------------------------

struct Resources {
  int fds = 0;
  std::ptrdiff_t msg_bufs = 0, pack_bufs = 0, tcp_header_bufs = 0, tcp_write_bufs = 0, msgs = 0;
  std::int64_t heap_objects = 0;

  bool pools_equal(const Resources& o) const {
    return msg_bufs == o.msg_bufs && pack_bufs == o.pack_bufs &&
           tcp_header_bufs == o.tcp_header_bufs && tcp_write_bufs == o.tcp_write_bufs &&
           msgs == o.msgs;
  }
};

std::string describe(const Resources& r) {
  return fmt::format(
      "fds {} | in use: msg bufs {}, pack bufs {}, tcp header bufs {}, tcp write bufs {}, msgs {} "
      "| live heap objects {}",
      r.fds, r.msg_bufs, r.pack_bufs, r.tcp_header_bufs, r.tcp_write_bufs, r.msgs, r.heap_objects);
}

Resources resources_now() {
  Resources r;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++r.fds;
  r.msg_bufs = pool::MsgBufsInUse();
  r.pack_bufs = pool::PackBufsInUse();
  r.tcp_header_bufs = pool::TCPHeaderBufsInUse();
  r.tcp_write_bufs = pool::TCPWriteBufsInUse();
  r.msgs = pool::MsgsInUse();
  r.heap_objects = app::live_heap_objects();
  return r;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

// --- good and bad clients (plain blocking sockets, the test's own thread) ------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd connected(int type, std::uint16_t port) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// Waits for fd to be readable; false on timeout.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::vector<std::uint8_t> packed(const dns::Msg& m) {
  auto wire = dns::pack(m);
  if (!wire) {
    ADD_FAILURE() << "pack: " << wire.error().message();
    return {};
  }
  return std::move(*wire);
}

// name without its final dot.
dns::Msg query(const std::string& name, std::uint16_t id) {
  auto q = test::make_query(name + ".");
  q.header.id = id;
  return q;
}

// The reply answers q with the address every good upstream gives.
bool good_answer(const dns::Msg& q, std::span<const std::uint8_t> wire) {
  auto r = dns::unpack(wire);
  if (!r || r->header.id != q.header.id || r->question.size() != 1 || r->answer.size() != 1) {
    return false;
  }
  const auto* a = r->answer[0]->as<dns::rdata::A>();
  return r->question[0].name == q.question[0].name && a != nullptr &&
         a->addr == std::array<std::uint8_t, 4>{192, 0, 2, 1};
}

// One UDP query, sent again after each wait without a reply (a flood may drop datagrams).
bool udp_ask(std::uint16_t port, const dns::Msg& q, int tries = 4,
             std::chrono::milliseconds wait = 1000ms) {
  Fd s = connected(SOCK_DGRAM, port);
  const auto wire = packed(q);
  std::array<std::uint8_t, 1500> buf;
  for (int t = 0; t < tries; ++t) {
    if (::send(s.get(), wire.data(), wire.size(), 0) < 0) continue;
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (!readable(s.get(), std::max(left, 1ms))) break;
      const auto n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n > 0 && good_answer(q, std::span(buf.data(), static_cast<std::size_t>(n)))) return true;
    }
  }
  return false;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n, Clock::time_point end) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms || !readable(fd, left)) return false;
    const auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The queries on one new TCP connection, all written at once; how many got a good answer.
int tcp_ask(std::uint16_t port, const std::vector<dns::Msg>& qs,
            std::chrono::milliseconds wait = 3000ms) {
  Fd s = connected(SOCK_STREAM, port);
  if (s.get() < 0) return 0;
  std::vector<std::uint8_t> out;
  for (const auto& q : qs) {
    const auto wire = packed(q);
    out.push_back(static_cast<std::uint8_t>(wire.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(wire.size()));
    out.insert(out.end(), wire.begin(), wire.end());
  }
  if (::send(s.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return 0;
  }
  int good = 0;
  const auto end = Clock::now() + wait;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    std::array<std::uint8_t, 2> len{};
    if (!read_exact(s.get(), len.data(), 2, end)) break;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!read_exact(s.get(), msg.data(), msg.size(), end)) break;
    for (const auto& q : qs) {
      if (good_answer(q, msg)) {
        ++good;
        break;
      }
    }
  }
  return good;
}

// --- the dispatcher under test -------------------------------------------------------------------

// Keeps only the listeners' start lines: a test may log thousands of failures, and the
// memory of a sink that kept them would look like a leak.
class StartLines final : public LogSink {
 public:
  void write(std::string_view line) noexcept override {
    if (line.find("server started at") == std::string_view::npos) return;
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Short limits everywhere: an upstream read gives up after 250 ms, a query after 800 ms, an
// idle client connection after 1 s; idle upstream sockets expire after 150 ms. As in the
// product, a client connection outlives the queries read from it: one closed at its idle
// limit with a query still in flight would lose that reply.
constexpr ExchangeTimings kExchange{.write = 200ms, .read = 250ms};
constexpr auto kPoolTTL = 150ms;
constexpr auto kPoolCleaner = 50ms;
constexpr auto kLate = 400ms;  // later than kExchange.read

class DispatcherFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<StartLines>();
    dispatcher_log().set_sink(sink_);
    dispatcher_log().set_level(LogLevel::info);
    auto steady = FaultPeer::start();
    ASSERT_TRUE(steady) << steady.error().message();
    steady_ = std::move(*steady);
    d_.serverTimings = {.query = 800ms, .write = 500ms, .tcpIdle = 1000ms, .pause = 20ms};
    d_.upstreams["steady"] = udp_upstream(steady_->port());
  }

  void TearDown() override {
    if (running_) {
      asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
      result_.get_future().wait_for(3s);
    }
    d_.upstreams.clear();
    dispatcher_log().set_sink(stderr_sink());
  }

  std::shared_ptr<Upstream> udp_upstream(std::uint16_t port) {
    auto u = std::make_shared<upstreamCommon>();
    u->dialNewConn = test::dial_to<UDPConn>(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
    u->writeMsg = udp_write_msg;
    u->readMsg = udp_read_msg;
    u->cp = *newConnPool(io_.executor(), 65535, kPoolTTL, kPoolCleaner);
    u->dropMismatched = true;
    u->timings = kExchange;
    return u;
  }
  // Pooled TCP, behind the wrapper with identical queries merged.
  std::shared_ptr<Upstream> tcp_upstream(std::uint16_t port) {
    auto u = std::make_shared<upstreamCommon>();
    u->dialNewConn = test::dial_to<TCPConn>(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    u->writeMsg = tcp_write_msg;
    u->readMsg = tcp_read_msg;
    u->cp = *newConnPool(io_.executor(), 65535, kPoolTTL, kPoolCleaner);
    u->timings = kExchange;
    auto w = std::make_shared<upstream>();
    w->basicUpstream = u;
    w->deduplicate = true;
    return w;
  }

  // Opens the listeners on free ports and waits until both serve.
  void start() {
    config_->Dispatcher.Bind = {"udp://127.0.0.1:0", "tcp://127.0.0.1:0"};
    asio::co_spawn(strand_, d_.StartServer(),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr, Error err) {
                     result_.set_value(std::move(err));
                   }));
    running_ = true;
    static const std::regex line("StartServer: (udp|tcp) server started at 127.0.0.1:([0-9]+)");
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& l : sink_->lines()) {
            std::smatch m;
            if (!std::regex_search(l, m, line)) continue;
            (m[1] == "udp" ? udp_port_ : tcp_port_) = static_cast<std::uint16_t>(std::stoi(m[2]));
          }
          return udp_port_ != 0 && tcp_port_ != 0;
        },
        5000ms));
  }

  // Good clients: UDP queries one after another and a few on one TCP connection; all answered.
  // patience: UDP tries of 1 s each, and seconds a TCP client waits; a flood may hold a query
  // up (all the more under a sanitizer), never lose it for good.
  void expect_served(const std::string& tag, int udp = 20, int tcp = 4, int patience = 4) {
    int good = 0;
    for (int i = 0; i < udp; ++i) {
      good += udp_ask(udp_port_, query(fmt::format("u{}.{}.{}.test", i, tag, ++seq_), next_id()),
                      patience);
    }
    EXPECT_EQ(good, udp) << tag << ": UDP clients went unanswered";
    std::vector<dns::Msg> qs;
    for (int i = 0; i < tcp; ++i) qs.push_back(query(fmt::format("t{}.{}.{}.test", i, tag, ++seq_), next_id()));
    EXPECT_EQ(tcp_ask(tcp_port_, qs, std::chrono::seconds(std::max(patience, 3))), tcp)
        << tag << ": a TCP client went unanswered";
  }

  // With no upstream able to answer, a query gets no reply: the dispatcher drops it after
  // every upstream failed or the query deadline passed. Whatever comes back is wrong.
  void expect_unanswered(const std::string& tag, int n = 4) {
    Fd s = connected(SOCK_DGRAM, udp_port_);
    for (int i = 0; i < n; ++i) {
      const auto wire = packed(query(fmt::format("x{}.{}.test", i, tag), next_id()));
      ::send(s.get(), wire.data(), wire.size(), 0);
    }
    EXPECT_FALSE(readable(s.get(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                       d_.serverTimings.query + 300ms)))
        << tag << ": a reply came without any upstream able to give one";
  }

  // The level that later rounds must come back to: taken once the first round's connections
  // and pooled sockets have expired, so that the free lists and caches are warm.
  Resources settle() {
    Resources last = resources_now();
    eventually(
        [&] {
          std::this_thread::sleep_for(200ms);
          Resources now = resources_now();
          const bool same = now.fds == last.fds && now.pools_equal(last);
          last = now;
          return same;
        },
        5000ms);
    return last;
  }

  // Everything is back at (or below) the idle level; heap objects within slack (caches of
  // freed coroutine frames and pooled objects move a little from round to round).
  void expect_back_to(const Resources& idle, std::int64_t heap_slack = 256) {
    Resources now;
    const bool back = eventually(
        [&] {
          now = resources_now();
          return now.fds <= idle.fds && now.pools_equal(idle) &&
                 now.heap_objects <= idle.heap_objects + heap_slack;
        },
        10000ms);
    EXPECT_TRUE(back) << "idle:  " << describe(idle) << "\nafter: " << describe(now);
  }

  std::uint16_t next_id() { return static_cast<std::uint16_t>(++id_); }

  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  Dispatcher d_{config_};  // outlives the io threads and everything they run
  std::shared_ptr<StartLines> sink_;
  std::unique_ptr<FaultPeer> steady_;
  test::IoThreads io_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_.io());
  asio::cancellation_signal stop_;
  std::promise<Error> result_;
  bool running_ = false;
  std::uint16_t udp_port_ = 0, tcp_port_ = 0;
  int seq_ = 0;
  int id_ = 0;
};

// --- upstream faults -----------------------------------------------------------------------------

struct UpstreamFault {
  const char* name;
  PeerMode mode;
};

class UpstreamFaults : public DispatcherFaults,
                       public ::testing::WithParamInterface<UpstreamFault> {};

// The faulty peer serves one udp and one tcp upstream. Each round: good clients are answered
// (the steady upstream wins the race); with the steady one silenced too, queries get no reply
// and nothing is left hanging; and once the faulty peer behaves again, its own answers come
// through: no stale datagram, dead pooled connection or half-read frame is taken for one.
TEST_P(UpstreamFaults, GoodClientsAreServedAndEverythingIsReleased) {
  auto faulty = FaultPeer::start(GetParam().mode);
  ASSERT_TRUE(faulty) << faulty.error().message();
  (*faulty)->set_late_delay(kLate);
  d_.upstreams["faulty-udp"] = udp_upstream((*faulty)->port());
  d_.upstreams["faulty-tcp"] = tcp_upstream((*faulty)->port());
  start();

  Resources idle;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    (*faulty)->set_mode(GetParam().mode);
    steady_->set_mode(PeerMode::answer);
    expect_served(GetParam().name);

    steady_->set_mode(PeerMode::silent);
    expect_unanswered(GetParam().name);

    (*faulty)->set_mode(PeerMode::answer);
    expect_served(std::string(GetParam().name) + "-recovered");

    if (round == 0) {
      idle = settle();
    } else {
      expect_back_to(idle);
    }
  }
  EXPECT_GT((*faulty)->queries(), 0);
}

INSTANTIATE_TEST_SUITE_P(Each, UpstreamFaults,
                         ::testing::Values(UpstreamFault{"silent", PeerMode::silent},
                                           UpstreamFault{"reset", PeerMode::reset},
                                           UpstreamFault{"garbage", PeerMode::garbage},
                                           UpstreamFault{"late", PeerMode::late}),
                         [](const auto& info) { return std::string(info.param.name); });

// An upstream that goes down and comes back, over udp and pooled tcp: while it is down the
// others answer; once it is up again it answers on its own, its dead pooled connections
// replaced by new ones.
TEST_F(DispatcherFaults, FlappingUpstreamIsUsedAgainOnceItIsBack) {
  auto flapping = FaultPeer::start();
  ASSERT_TRUE(flapping) << flapping.error().message();
  d_.upstreams["flap-udp"] = udp_upstream((*flapping)->port());
  d_.upstreams["flap-tcp"] = tcp_upstream((*flapping)->port());
  start();

  Resources idle;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    steady_->set_mode(PeerMode::answer);
    expect_served("up");  // fills the tcp pool with connections the stop will kill
    (*flapping)->stop();
    expect_served("down");
    steady_->set_mode(PeerMode::silent);
    expect_unanswered("all-down");
    ASSERT_FALSE((*flapping)->restart());
    const int before = (*flapping)->queries();
    expect_served("back");
    EXPECT_GT((*flapping)->queries(), before);
    if (round == 0) {
      idle = settle();
    } else {
      expect_back_to(idle);
    }
  }
  EXPECT_GE((*flapping)->tcp_connections(), 4);  // a new connection after every restart
}

// A DoH upstream whose server sends GOAWAY between batches of queries: each batch is answered
// over a new connection, and the old ones are closed rather than kept.
TEST_F(DispatcherFaults, DoHServerGoawayMovesQueriesToANewConnection) {
  auto pki = test::make_test_pki();
  ASSERT_TRUE(pki) << pki.error().message();
  auto h2 = test::H2TestServer::start(*pki, [](const test::HttpRequestSeen& r) -> test::H2Reply {
    const auto at = r.target.find("dns=");
    if (at == std::string::npos) return {.status = 400};
    auto wire = net::decode_base64url(std::string_view(r.target).substr(at + 4));
    if (!wire) return {.status = 400};
    auto q = dns::unpack(*wire);
    if (!q) return {.status = 400};
    auto reply = dns::pack(test::make_a_reply(*q, {192, 0, 2, 1}));
    return {.status = 200, .body = std::string(reply->begin(), reply->end())};
  });
  ASSERT_TRUE(h2) << h2.error().message();
  auto doh = newDoHUpstream("https://dns.test/dns-query", test::loopback_dial((*h2)->port()),
                            {.root_cas = pki->pool()}, {.exchange_timeout = 1s, .http = {}});
  ASSERT_TRUE(doh) << doh.error().message();
  d_.upstreams["doh"] = *doh;
  steady_->set_mode(PeerMode::silent);  // every answer comes over DoH
  start();

  Resources idle;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    expect_served("doh", 10, 4);
    const int accepted = (*h2)->accepted();
    (*h2)->goaway_all();
    expect_served("after-goaway", 10, 4);
    EXPECT_EQ((*h2)->accepted(), accepted + 1) << "one new connection after the GOAWAY";
    (*h2)->forget_requests();  // the server's record of them is no heap of ours
    if (round == 0) {
      idle = settle();
    } else {
      expect_back_to(idle);
    }
  }
  d_.upstreams.clear();  // the HTTP client's connections end before the server does
  std::filesystem::remove_all(pki->dir);
}

// --- client faults -------------------------------------------------------------------------------

// Datagrams no resolver should choke on.
std::vector<std::vector<std::uint8_t>> bad_datagrams(std::minstd_rand& rng) {
  std::vector<std::vector<std::uint8_t>> out;
  out.push_back({});
  out.push_back({0x12});
  auto q = packed(query("garbage.test", 1));
  for (std::size_t cut : {std::size_t{11}, std::size_t{12}, q.size() / 2, q.size() - 1}) {
    out.emplace_back(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // A header claiming 65535 records of each kind, and nothing after it.
  out.push_back({0, 7, 1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // A compression pointer to itself as the question name.
  out.push_back({0, 8, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1});
  // A reply instead of a query.
  out.push_back(packed(test::make_a_reply(query("reply.test", 9), {192, 0, 2, 9})));
  for (int i = 0; i < 16; ++i) {
    std::vector<std::uint8_t> r(1 + rng() % 600);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(r));
  }
  return out;
}

// Garbage datagrams and TCP connections that send random bytes, half a frame (then close, or
// stay idle), an empty frame or a length beyond what follows, between good clients.
TEST_F(DispatcherFaults, GarbageFromClientsIsDroppedAndGoodClientsAreServed) {
  start();
  std::minstd_rand rng(1);
  Resources idle;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Fd udp = connected(SOCK_DGRAM, udp_port_);
    for (int burst = 0; burst < 10; ++burst) {
      for (const auto& d : bad_datagrams(rng)) ::send(udp.get(), d.data(), d.size(), 0);
    }
    expect_served("between-datagrams", 5, 2);

    const auto half = packed(query("half.test", 3));
    std::vector<std::vector<std::uint8_t>> streams = {
        {0x00},                                    // half a length prefix
        {0x00, 0x00},                              // an empty message
        {0xff, 0xff, 1, 2, 3},                     // 65535 announced, three sent
        {static_cast<std::uint8_t>(half.size() >> 8), static_cast<std::uint8_t>(half.size())},
    };
    streams.back().insert(streams.back().end(), half.begin(), half.begin() + 10);  // half a frame
    for (int i = 0; i < 4; ++i) {
      std::vector<std::uint8_t> r(1 + rng() % 300);
      for (auto& b : r) b = static_cast<std::uint8_t>(rng());
      streams.push_back(std::move(r));
    }
    std::vector<Fd> idle_ones;
    for (const auto& bytes : streams) {
      for (bool stay : {false, true}) {
        Fd s = connected(SOCK_STREAM, tcp_port_);
        ASSERT_GE(s.get(), 0);
        ::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (stay) idle_ones.push_back(std::move(s));  // the others close at once
      }
    }
    expect_served("between-streams", 5, 2);
    // The dispatcher ends every connection that stays: on the bad bytes or at the idle limit.
    for (auto& s : idle_ones) {
      std::array<std::uint8_t, 64> buf;
      EXPECT_TRUE(readable(s.get(), 5000ms));
      EXPECT_LE(::recv(s.get(), buf.data(), buf.size(), 0), 0) << "no reply to garbage";
    }
    idle_ones.clear();
    if (round == 0) {
      idle = settle();
    } else {
      expect_back_to(idle);
    }
  }
}

// Raises the soft descriptor limit for n more descriptors if it can; gives what is allowed.
int allow_descriptors(int wanted) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t need = static_cast<rlim_t>(resources_now().fds + wanted + 256);
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  const auto room = static_cast<int>(lim.rlim_cur) - resources_now().fds - 256;
  return std::min(wanted, std::max(room, 0));
}

// Thousands of clients that connect and say nothing hold a descriptor each in the test and in
// the dispatcher; good clients are served beside them, and the dispatcher lets every one go
// at its idle limit.
TEST_F(DispatcherFaults, ThousandsOfIdleConnectionsDoNotStopGoodClients) {
  d_.serverTimings.tcpIdle = 2s;  // long enough to hold them all open at once
  const int count = allow_descriptors(2 * 2000) / 2;
  ASSERT_GE(count, 500) << "too few descriptors allowed";
  start();
  Resources idle;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<Fd> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      clients.push_back(connected(SOCK_STREAM, tcp_port_));
      ASSERT_GE(clients.back().get(), 0) << "connection " << i;
    }
    expect_served("beside-idle", 10, 4);
    for (auto& c : clients) {
      EXPECT_TRUE(readable(c.get(), 10000ms));
      std::uint8_t b;
      EXPECT_EQ(::recv(c.get(), &b, 1, 0), 0) << "closed without a word";
    }
    clients.clear();
    if (round == 0) {
      idle = settle();
    } else {
      expect_back_to(idle, /*heap_slack=*/512);
    }
  }
}

// A flood of valid queries from clients that never read their replies, and garbage with it,
// while a good client asks: it is answered, and once the flood is over everything it took is
// given back.
TEST_F(DispatcherFaults, UdpFloodDoesNotStopGoodClientsOrLeak) {
  allow_descriptors(8000);  // a socket per upstream exchange in flight
  start();
  std::minstd_rand rng(2);
  Resources idle;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::thread flood([&, round] {
      std::vector<Fd> socks;
      for (int i = 0; i < 4; ++i) socks.push_back(connected(SOCK_DGRAM, udp_port_));
      const auto bad = bad_datagrams(rng);
      for (int i = 0; i < 5000; ++i) {
        const auto q = packed(query(fmt::format("f{}.r{}.flood.test", i, round),
                                    static_cast<std::uint16_t>(i)));
        ::send(socks[i % 4].get(), q.data(), q.size(), MSG_DONTWAIT);
        const auto& b = bad[static_cast<std::size_t>(i) % bad.size()];
        ::send(socks[(i + 1) % 4].get(), b.data(), b.size(), MSG_DONTWAIT);
      }
    });
    expect_served("in-flood", 10, 4, /*patience=*/15);
    flood.join();
    expect_served("after-flood", 5, 2);
    if (round == 0) {
      idle = settle();
    } else {
      // The free lists keep what the round's peak of queries in flight left in them, and on a
      // loaded machine a later round may pile up more than the first: up to a few hundred
      // objects per pool. A leak of anything per query (10 000 datagrams a round) still shows.
      expect_back_to(idle, /*heap_slack=*/2048);
    }
  }
}

}  // namespace
}  // namespace zelvan::dispatcher
