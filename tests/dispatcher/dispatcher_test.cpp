#include "zelvan-doh-main/dispatcher/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace zelvan::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An upstream that answers after a delay with a fixed outcome: a reply (the query's reply with
// an answer tag in its id), an error, or nothing. With wait_for_context it returns the
// context's error once the context ends, as the plain transports do.
struct FakeUpstream : Upstream {
  std::chrono::milliseconds delay{0};
  std::optional<std::uint16_t> reply_id;  // set: reply with this id
  Error err;
  bool wait_for_context = false;
  bool ends_by_deadline = false;  // what endsByContextDeadline says
  std::weak_ptr<dns::Msg>* last_reply = nullptr;
  std::atomic<int> calls{0};  // bumped by query tasks on any io thread

  bool endsByContextDeadline() const noexcept override { return ends_by_deadline; }

  asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) override {
    ++calls;
    if (wait_for_context) {
      co_await ctx->wait();
      if (err) co_return fail(err);
      co_return fail(ctx->err());
    }
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (err) co_return fail(err);
    if (!reply_id) co_return MsgPtr();
    auto reply = std::make_shared<dns::Msg>();
    reply->set_reply(*query);
    reply->header.id = *reply_id;
    if (last_reply) *last_reply = reply;
    co_return reply;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    dispatcher_log().set_sink(sink_);
    dispatcher_log().set_level(LogLevel::debug);
    query_->set_question("example.com.", dns::TypeA);
    query_->header.id = 4711;
  }
  void TearDown() override {
    dispatcher_log().set_sink(stderr_sink());
    dispatcher_log().set_level(LogLevel::info);
  }

  std::shared_ptr<FakeUpstream> add(const std::string& name) {
    auto u = std::make_shared<FakeUpstream>();
    d_.upstreams[name] = u;
    return u;
  }

  // Runs one dispatch with a context of the given timeout until everything (late upstream
  // tasks included) has finished.
  Result<MsgPtr> run(std::chrono::milliseconds timeout = 2s) {
    std::optional<Result<MsgPtr>> out;
    auto ctx = Context::with_timeout(Context::background(), timeout, io_.get_executor());
    auto call = deadline_only_ ? d_.dispatch_deadline_only(ctx, query_) : d_.dispatch(ctx, query_);
    asio::co_spawn(io_, std::move(call), [&](std::exception_ptr e, Result<MsgPtr> r) {
      ASSERT_FALSE(e);
      out = std::move(r);
      returned_at_ = std::chrono::steady_clock::now();
      ctx->cancel();  // as the listener does once the query is answered: stops its timer
    });
    io_.run();
    io_.restart();
    return std::move(*out);
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) {
      if (l.find("level=warning") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  asio::io_context io_;
  Dispatcher d_{std::make_shared<Config>()};
  std::shared_ptr<dns::Msg> query_ = std::make_shared<dns::Msg>();
  std::shared_ptr<MemorySink> sink_;
  std::chrono::steady_clock::time_point returned_at_;
  bool deadline_only_ = false;  // run calls dispatch_deadline_only
};

TEST_F(DispatchTest, ReplyWinsOverAFailureWhichIsLoggedWithTheQuery) {
  auto good = add("good");
  good->delay = 20ms;
  good->reply_id = 4711;
  add("bad")->err = Error("connection refused");

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->header.id, 4711);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find(R"(msg="dispatch: upstream bad err after 0ms: connection refused,")"),
            std::string::npos)
      << w[0];
  EXPECT_NE(w[0].find(R"(id=4711 question="[{example.com. 1 1}]")"), std::string::npos) << w[0];
  EXPECT_NE(sink_->text().find("dispatch: reply from upstream good accepted, rtt: "),
            std::string::npos);
}

TEST_F(DispatchTest, AllDeclinedFailsAsSoonAsTheLastReturns) {
  add("a")->delay = 10ms;
  add("b")->delay = 30ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == err_all_failed);
  EXPECT_EQ(r.error().message(), "all upstreams failed or not respond in time");
  EXPECT_LT(returned_at_ - start, 2s);  // long before the context's end
  EXPECT_EQ(sink_->text(), "");
}

TEST_F(DispatchTest, NoUpstreamsIsAllFailed) {
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == err_all_failed);
}

TEST_F(DispatchTest, DeadlineLogsOnlyWrappedContextErrors) {
  add("bare")->wait_for_context = true;
  auto wrapped = add("wrapped");
  wrapped->wait_for_context = true;
  wrapped->err = Error::wrap(deadline_exceeded, "failed to read msg: {}", deadline_exceeded);

  auto r = run(30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == deadline_exceeded);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("dispatch: upstream wrapped err after"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("failed to read msg: context deadline exceeded,"), std::string::npos);
}

TEST_F(DispatchTest, FirstOfTwoRepliesWinsAndTheSecondIsDropped) {
  auto fast = add("fast");
  fast->delay = 5ms;
  fast->reply_id = 1;
  auto slow = add("slow");
  slow->delay = 40ms;
  slow->reply_id = 2;
  std::weak_ptr<dns::Msg> second;
  slow->last_reply = &second;

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->header.id, 1);
  // The second reply was made, offered to a full or released queue, and freed.
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(warnings().size(), 0u);
}

TEST_F(DispatchTest, LateUpstreamReleasesOnlyAfterItReturns) {
  // dispatch returns on the deadline; the slow upstream (which ignores the context, as the
  // DoH transport does) replies later into a queue that must still be alive.
  auto slow = add("slow");
  slow->delay = 400ms;
  slow->reply_id = 9;
  std::weak_ptr<dns::Msg> late;
  slow->last_reply = &late;

  const auto start = std::chrono::steady_clock::now();
  auto r = run(20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == deadline_exceeded);
  EXPECT_LT(returned_at_ - start, 300ms);  // at the deadline, not with the reply
  EXPECT_EQ(slow->calls.load(), 1);
  EXPECT_TRUE(late.expired());  // drained from the queue when the last holder let go

  // The pooled objects come back clean: the next query is answered normally.
  slow->delay = 0ms;
  slow->reply_id = 10;
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->header.id, 10);
}

// The UDP listener's entry point runs the exchange of a single upstream that ends by the
// deadline in its own coroutine: the outcome and the log lines are dispatch's.
TEST_F(DispatchTest, DeadlineOnlyEntryGivesWhatDispatchGives) {
  struct Case {
    const char* name;
    std::function<void(FakeUpstream&)> set;
    const Error* err;  // null: a reply
    std::size_t warnings;
  };
  const Case cases[] = {
      {"reply",
       [](FakeUpstream& u) {
         u.delay = 5ms;
         u.reply_id = 7;
       },
       nullptr, 0},
      {"failure", [](FakeUpstream& u) { u.err = Error("connection refused"); }, &err_all_failed, 1},
      {"declined", [](FakeUpstream& u) { u.delay = 5ms; }, &err_all_failed, 0},
      {"the deadline", [](FakeUpstream& u) { u.wait_for_context = true; }, &deadline_exceeded, 0},
      {"a wrapped deadline",
       [](FakeUpstream& u) {
         u.wait_for_context = true;
         u.err = Error::wrap(deadline_exceeded, "failed to read msg: {}", deadline_exceeded);
       },
       &deadline_exceeded, 1},
  };
  for (const auto& c : cases) {
    for (bool deadline_only : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deadline_only ? ", deadline only" : ", dispatch"));
      d_.upstreams.clear();
      sink_->clear();
      auto u = add("only");
      c.set(*u);
      u->ends_by_deadline = true;
      deadline_only_ = deadline_only;
      auto r = run(30ms);
      if (c.err == nullptr) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)->header.id, 7);
        EXPECT_NE(sink_->text().find("reply from upstream only accepted"), std::string::npos);
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error() == *c.err) << r.error().message();
      }
      EXPECT_EQ(warnings().size(), c.warnings) << sink_->text();
      EXPECT_EQ(u->calls.load(), 1);
    }
  }
}

// An upstream that may outlive the context (as DoH's does), or more than one: the entry point
// is dispatch itself, which returns at the deadline.
TEST_F(DispatchTest, DeadlineOnlyEntryLeavesTheRestToDispatch) {
  deadline_only_ = true;
  auto slow = add("slow");
  slow->delay = 300ms;
  slow->reply_id = 9;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == deadline_exceeded);
  EXPECT_LT(returned_at_ - start, 250ms);
  d_.upstreams.clear();

  auto bounded = add("bounded");
  bounded->ends_by_deadline = true;
  bounded->delay = 300ms;
  add("other")->err = Error("refused");
  r = run(20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == deadline_exceeded);
}

TEST(DispatchThreads, ManyQueriesOnTwoThreads) {
  // Mixed outcomes from several threads at once; run under ASan/TSan this checks the
  // hand-over between upstream tasks, dispatch and the pools.
  asio::io_context io;
  Dispatcher d{std::make_shared<Config>()};
  auto fast = std::make_shared<FakeUpstream>();
  fast->reply_id = 1;
  auto fail_up = std::make_shared<FakeUpstream>();
  fail_up->err = Error("refused");
  auto slow = std::make_shared<FakeUpstream>();
  slow->delay = 2ms;
  slow->reply_id = 2;
  d.upstreams = {{"fast", fast}, {"fail", fail_up}, {"slow", slow}};
  dispatcher_log().set_level(LogLevel::error);

  std::atomic<int> answered{0};
  constexpr int kQueries = 2000;
  for (int i = 0; i < kQueries; ++i) {
    auto q = std::make_shared<dns::Msg>();
    q->set_question("a.example.", dns::TypeA);
    auto ctx = Context::with_timeout(Context::background(), 2s, io.get_executor());
    asio::co_spawn(io, d.dispatch(ctx, q), [&, ctx](std::exception_ptr, Result<MsgPtr> r) {
      if (r && *r) answered.fetch_add(1);
      ctx->cancel();
    });
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  dispatcher_log().set_level(LogLevel::info);
  EXPECT_EQ(answered.load(), kQueries);
  EXPECT_EQ(fast->calls.load(), kQueries);
}

}  // namespace
}  // namespace zelvan::dispatcher
