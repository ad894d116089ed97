#include "zelvan-doh-main/dispatcher/upstream_common.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "dispatcher/dns_support.hpp"
#include "dispatcher/io_support.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a scripted connection does with the next read: give a message or fail.
using ReadStep = std::function<ReadMsgResult(const dns::Msg& last_written)>;

ReadStep answer() {
  return [](const dns::Msg& q) {
    return ReadMsgResult{std::make_shared<dns::Msg>(test::make_a_reply(q, {192, 0, 2, 1})), 40, {}};
  };
}
ReadStep answer_with_id(std::uint16_t id) {
  return [id](const dns::Msg& q) {
    auto r = std::make_shared<dns::Msg>(test::make_a_reply(q, {192, 0, 2, 2}));
    r->header.id = id;
    return ReadMsgResult{r, 40, {}};
  };
}
ReadStep answer_other_question() {
  return [](const dns::Msg& q) {
    auto other = test::make_query("other.example.");
    other.header.id = q.header.id;
    return ReadMsgResult{std::make_shared<dns::Msg>(test::make_a_reply(other, {192, 0, 2, 3})), 40, {}};
  };
}
ReadStep read_fails(std::string text) {
  return [text](const dns::Msg&) { return ReadMsgResult{nullptr, 0, Error(text)}; };
}

// What a scripted connection does and what happened to it; the test keeps it after the
// connection itself has been freed.
struct ConnScript {
  int id = 0;
  bool closed = false;
  bool fail_write = false;
  std::function<void()> on_read;  // runs before each read step
  std::deque<ReadStep> reads;
  std::vector<dns::Msg> written;
  // For the tries: whether a write would have to wait, and what is already queued to read.
  bool write_would_wait = false;
  std::deque<ReadStep> queued;
  int tried_writes = 0;
};

class ScriptedConn final : public Conn {
 public:
  ScriptedConn(asio::any_io_executor ex, std::shared_ptr<ConnScript> script)
      : script(std::move(script)), ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  void close() noexcept override { script->closed = true; }

  const std::shared_ptr<ConnScript> script;

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<WriteMsgResult> scripted_write(Conn& c, const dns::Msg& m, Deadline) {
  auto& s = *static_cast<ScriptedConn&>(c).script;
  if (s.fail_write) co_return WriteMsgResult{0, Error("broken pipe")};
  s.written.push_back(m);
  co_return WriteMsgResult{test::packed_size(m), {}};
}

asio::awaitable<ReadMsgResult> scripted_read(Conn& c, Deadline) {
  auto& s = *static_cast<ScriptedConn&>(c).script;
  if (s.on_read) s.on_read();
  if (s.reads.empty()) co_return ReadMsgResult{nullptr, 0, net::err_timeout};
  auto step = std::move(s.reads.front());
  s.reads.pop_front();
  co_return step(s.written.back());
}

std::optional<WriteMsgResult> scripted_try_write(Conn& c, const dns::Msg& m) {
  auto& s = *static_cast<ScriptedConn&>(c).script;
  if (s.write_would_wait) return std::nullopt;
  ++s.tried_writes;
  s.written.push_back(m);
  return WriteMsgResult{test::packed_size(m), {}};
}

std::optional<ReadMsgResult> scripted_try_read(Conn& c) {
  auto& s = *static_cast<ScriptedConn&>(c).script;
  if (s.queued.empty()) return std::nullopt;
  auto step = std::move(s.queued.front());
  s.queued.pop_front();
  return step(s.written.back());
}

class UpstreamCommonTest : public ::testing::Test {
 protected:
  UpstreamCommonTest() {
    u_.writeMsg = scripted_write;
    u_.readMsg = scripted_read;
    u_.dialNewConn = [this]() -> asio::awaitable<Result<ConnPtr>> {
      ++dials_;
      if (dial_error_) co_return fail(dial_error_);
      auto script = std::make_shared<ConnScript>();
      script->id = 100 + dials_;
      script->reads = next_reads_;
      conns_.push_back(script);
      if (on_dial_) on_dial_();
      co_return ConnPtr(std::make_unique<ScriptedConn>(asio::make_strand(io_), script));
    };
  }

  void with_pool(connPool::clock::duration ttl = 1h) {
    auto pool = newConnPool(io_.get_executor(), 65535, ttl, 1h);
    ASSERT_TRUE(pool);
    u_.cp = *pool;
  }

  // An idle connection in the pool, as an earlier exchange left it.
  std::shared_ptr<ConnScript> pooled(std::deque<ReadStep> reads) {
    auto script = std::make_shared<ConnScript>();
    script->id = 1;
    script->reads = std::move(reads);
    u_.cp->put(std::make_unique<ScriptedConn>(asio::make_strand(io_), script));
    return script;
  }

  Result<MsgPtr> exchange(const ContextPtr& ctx = Context::background()) {
    Result<MsgPtr> out = fail(Error("not run"));
    auto query = std::make_shared<const dns::Msg>(query_);
    test::run_coro(io_, [&]() -> asio::awaitable<void> { out = co_await u_.exchange(ctx, query); });
    return out;
  }

  asio::io_context io_;
  upstreamCommon u_;
  dns::Msg query_ = test::make_query("example.com.");
  int dials_ = 0;
  Error dial_error_;
  std::deque<ReadStep> next_reads_{answer()};
  std::function<void()> on_dial_;
  std::vector<std::shared_ptr<ConnScript>> conns_;  // of the dialled connections
};

TEST_F(UpstreamCommonTest, EmptyPoolDialsAndKeepsTheConnectionForTheNextQuery) {
  with_pool();
  next_reads_ = {answer(), answer()};
  auto r1 = exchange();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ((*r1)->header.id, query_.header.id);
  EXPECT_EQ(u_.cp->size(), 1u);

  auto r2 = exchange();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(conns_[0]->written.size(), 2u);
  EXPECT_FALSE(conns_[0]->closed);
}

TEST_F(UpstreamCommonTest, WithoutPoolEachExchangeClosesItsConnection) {
  auto r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dials_, 1);
  // The connection was closed and freed: nothing to reuse, so the next query dials again.
  r = exchange();
  ASSERT_TRUE(r);
  EXPECT_EQ(dials_, 2);
}

TEST_F(UpstreamCommonTest, ExpiredIdleConnectionIsClosedAndANewOneDialled) {
  with_pool(20ms);
  auto stale = pooled({answer()});
  std::this_thread::sleep_for(30ms);
  auto r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(stale->closed);
  EXPECT_TRUE(stale->written.empty());
  EXPECT_EQ(dials_, 1);
}

TEST_F(UpstreamCommonTest, ContextOverOnEntryTouchesNothing) {
  with_pool();
  auto idle = pooled({answer()});
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  auto r = exchange(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context_canceled);
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(idle->written.empty());
  EXPECT_EQ(u_.cp->size(), 1u);
}

// A reused connection that fails while the context runs is retried exactly once, on a new
// connection; when that fails too, its own error is the result.
TEST_F(UpstreamCommonTest, FailedReusedConnectionIsRetriedOnceOnANewOne) {
  struct Case {
    const char* name;
    bool reused_write_fails;
    std::deque<ReadStep> reused_reads;
    bool new_write_fails;
    std::deque<ReadStep> new_reads;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"reused read fails, new succeeds", false, {read_fails("EOF")}, false, {answer()}, ""},
      {"reused write fails, new succeeds", true, {}, false, {answer()}, ""},
      {"both reads fail", false, {read_fails("EOF")}, false, {read_fails("connection reset")},
       "failed to read msg: connection reset"},
      {"new write fails", false, {read_fails("EOF")}, true, {}, "failed to write msg: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dials_ = 0;
    conns_.clear();
    with_pool();
    auto reused = pooled(c.reused_reads);
    reused->fail_write = c.reused_write_fails;
    next_reads_ = c.new_reads;
    on_dial_ = [&] { conns_.back()->fail_write = c.new_write_fails; };

    auto r = exchange();
    EXPECT_EQ(dials_, 1);
    EXPECT_TRUE(reused->closed);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(conns_[0]->written.size(), 1u);
      EXPECT_EQ(conns_[0]->written[0], query_);
      EXPECT_EQ(u_.cp->size(), 1u);  // the new connection went idle
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(u_.cp->size(), 0u);  // a failed connection never goes back
    }
  }
}

TEST_F(UpstreamCommonTest, FailedReusedConnectionIsNotRetriedOnceTheContextEnded) {
  with_pool();
  auto ctx = Context::with_cancel(Context::background());
  auto reused = pooled({read_fails("EOF")});
  reused->on_read = [&] { ctx->cancel(); };
  auto r = exchange(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reused connection err: failed to read msg: EOF, can't retry: context canceled");
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(reused->closed);
}

// The query's deadline passed while the reused connection failed, and its context's own timer
// (on another thread) has yet to end it: no second send after the deadline.
TEST_F(UpstreamCommonTest, FailedReusedConnectionIsNotRetriedPastTheDeadline) {
  with_pool();
  auto reused = pooled({read_fails("i/o timeout")});
  reused->on_read = [] { std::this_thread::sleep_for(400ms); };
  asio::io_context elsewhere;  // never run: the context's timer never fires
  auto ctx = Context::with_deadline(Context::background(),
                                    std::chrono::steady_clock::now() + 200ms, elsewhere.get_executor());
  auto r = exchange(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "reused connection err: failed to read msg: i/o timeout, can't retry: context deadline exceeded");
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(reused->closed);
}

TEST_F(UpstreamCommonTest, DialFailureIsWrapped) {
  dial_error_ = Error("connection refused");
  auto r = exchange();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to dial new conntion: connection refused");
  EXPECT_TRUE(is(r.error(), dial_error_));
}

TEST_F(UpstreamCommonTest, ContextEndingWhileDiallingParksTheNewConnection) {
  for (bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "with pool" : "without pool");
    conns_.clear();
    u_.cp.reset();
    if (pool) with_pool();
    auto ctx = Context::with_cancel(Context::background());
    on_dial_ = [&] { ctx->cancel(); };
    auto r = exchange(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), context_canceled);
    if (pool) {
      EXPECT_EQ(u_.cp->size(), 1u);
      EXPECT_FALSE(conns_[0]->closed);
      EXPECT_TRUE(conns_[0]->written.empty());
    }
  }
}

// On a stream a reply that does not answer the query fails the exchange and its connection is
// not kept: the next message on it could be anything.
TEST_F(UpstreamCommonTest, StreamReplyToAnotherQueryFailsAndClosesTheConnection) {
  for (auto step : {answer_with_id(static_cast<std::uint16_t>(query_.header.id + 1)),
                    answer_other_question()}) {
    conns_.clear();
    with_pool();
    next_reads_ = {step, answer()};
    auto r = exchange();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), dns::err_id_mismatch));
    EXPECT_EQ(r.error().message(), "failed to read msg: dns: id mismatch");
    EXPECT_TRUE(conns_[0]->closed);
    EXPECT_EQ(u_.cp->size(), 0u);
  }
}

// On a datagram socket stale replies are dropped and the right one is still read.
TEST_F(UpstreamCommonTest, DatagramReplyToAnotherQueryIsDropped) {
  u_.dropMismatched = true;
  with_pool();
  next_reads_ = {answer_with_id(static_cast<std::uint16_t>(query_.header.id ^ 0x5a5a)),
                 answer_other_question(), answer()};
  auto r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->header.id, query_.header.id);
  EXPECT_EQ((*r)->question, query_.question);
  EXPECT_EQ(u_.cp->size(), 1u);

  // Nothing but stale replies: the read deadline ends it.
  next_reads_ = {answer_with_id(static_cast<std::uint16_t>(query_.header.id + 1))};
  u_.cp.reset();
  r = exchange();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::is_timeout(r.error())) << r.error().message();
}

// Stale replies that are always already queued never make a read wait, so the read deadline
// cannot cancel one: the exchange itself ends at that deadline, also in the middle of such a
// flood, and does not take the right reply that comes after it.
TEST_F(UpstreamCommonTest, EndlessStaleRepliesEndTheExchangeAtItsReadDeadline) {
  u_.dropMismatched = true;
  u_.timings.read = 30ms;
  const auto flood_until = std::chrono::steady_clock::now() + 1s;
  int stale = 0;
  next_reads_ = {};
  on_dial_ = [&] {
    conns_.back()->on_read = [&, c = conns_.back().get()] {
      if (std::chrono::steady_clock::now() < flood_until) {
        ++stale;
        c->reads.push_back(answer_with_id(static_cast<std::uint16_t>(query_.header.id + 1)));
      } else {
        c->reads.push_back(answer());
      }
    };
  };
  auto r = exchange();
  ASSERT_FALSE(r) << "answered after its read deadline, past " << stale << " stale replies";
  EXPECT_TRUE(net::is_timeout(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message(), "failed to read msg: i/o timeout");
  EXPECT_GT(stale, 0);
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(conns_[0]->closed) << "the flooded socket is not kept";
}

// The tries go first; where one would have to wait, the waiting call takes over. A stale
// reply the try finds queued is dropped like one a waiting read gets, and the waiting read
// goes on: the try is not repeated, so stale replies that keep coming go through the event
// loop one at a time.
TEST_F(UpstreamCommonTest, TriesFirstThenTheWaitingCalls) {
  u_.dropMismatched = true;
  u_.tryWriteMsg = scripted_try_write;
  u_.tryReadMsg = scripted_try_read;
  with_pool();

  auto conn = pooled({answer()});
  conn->queued = {answer()};
  auto r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->header.id, query_.header.id);
  EXPECT_EQ(conn->tried_writes, 1);
  EXPECT_TRUE(conn->queued.empty());
  EXPECT_EQ(conn->reads.size(), 1u) << "the queued reply needed no waiting read";

  conn = pooled({answer_other_question(), answer()});
  conn->queued = {answer_with_id(static_cast<std::uint16_t>(query_.header.id + 1)),
                  answer_with_id(static_cast<std::uint16_t>(query_.header.id + 2))};
  r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->header.id, query_.header.id);
  EXPECT_EQ((*r)->question, query_.question);
  EXPECT_EQ(conn->queued.size(), 1u) << "tried once, then the waiting reads";
  EXPECT_TRUE(conn->reads.empty());

  conn = pooled({read_fails("not to be read")});
  conn->write_would_wait = true;
  conn->queued = {answer()};
  r = exchange();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(conn->tried_writes, 0);
  EXPECT_EQ(conn->written.size(), 1u) << "the waiting write took over";
  EXPECT_EQ(conn->reads.size(), 1u) << "the queued reply needed no waiting read";
}

TEST(ReplyMatch, OnlyAReplyWithTheSameIdAndQuestionMatchesNamesIgnoringCase) {
  dns::Msg q = test::make_query("Example.COM.");
  dns::Msg r = test::make_a_reply(q, {192, 0, 2, 1});
  EXPECT_TRUE(isReplyTo(q, r));
  r.question[0].name = "example.com.";
  EXPECT_TRUE(isReplyTo(q, r));
  r.question[0].name = "example.con.";
  EXPECT_FALSE(isReplyTo(q, r));
  r.question[0].name = "example.com.";
  r.question[0].qtype = dns::TypeAAAA;
  EXPECT_FALSE(isReplyTo(q, r));
  r = test::make_a_reply(q, {192, 0, 2, 1});
  r.question.clear();
  EXPECT_FALSE(isReplyTo(q, r));
  r = test::make_a_reply(q, {192, 0, 2, 1});
  r.header.id ^= 1;
  EXPECT_FALSE(isReplyTo(q, r));
  // The query itself, sent back (an echoing middlebox, or anyone who saw the ID): not a reply.
  EXPECT_FALSE(isReplyTo(q, q));
}

// An error reply may leave the question out: it answers the query all the same (its ID says
// which), while an answer without a question cannot be told from a stale one.
TEST(ReplyMatch, ErrorReplyWithoutAQuestionIsTheQuerys) {
  dns::Msg two = test::make_query("example.com.");
  two.question.push_back(two.question[0]);
  two.question[1].qtype = dns::TypeAAAA;
  dns::Msg inverse = test::make_query("example.com.");
  inverse.header.opcode = 1;
  const struct {
    const char* what;
    const dns::Msg& query;
    std::uint16_t rcode;
    std::uint16_t id_change;
    bool response;
    bool matches;
  } cases[] = {
      {"FORMERR to two questions", two, dns::RcodeFormatError, 0, true, true},
      {"NOTIMP to an inverse query", inverse, dns::RcodeNotImplemented, 0, true, true},
      {"REFUSED", inverse, dns::RcodeRefused, 0, true, true},
      {"NOERROR", two, dns::RcodeSuccess, 0, true, false},
      {"FORMERR with another ID", two, dns::RcodeFormatError, 1, true, false},
      {"FORMERR without the QR bit", two, dns::RcodeFormatError, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns::Msg r;
    r.header.id = static_cast<std::uint16_t>(c.query.header.id ^ c.id_change);
    r.header.response = c.response;
    r.header.opcode = c.query.header.opcode;
    r.header.rcode = c.rcode;
    EXPECT_EQ(isReplyTo(c.query, r), c.matches);
  }
}

}  // namespace
}  // namespace zelvan::dispatcher
