#include "zelvan-doh-main/dispatcher/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>

#include "zelvan-doh-main/dispatcher/logger.hpp"
#include "zelvan-doh-main/dispatcher/pool/chan.hpp"
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher {

const Error err_all_failed("all upstreams failed or not respond in time");

namespace {

namespace asio = boost::asio;

// What one query shares between dispatch and its upstream tasks. It plays the watcher: the
// last upstream task to finish raises the all-failed flag unless a reply was queued, and
// whichever of "every upstream task finished" and "dispatch returned" comes second gives the
// query and the result queue back. Upstream tasks may outlive dispatch, so nothing
// here is reused before both have happened. dispatch waits on the queue alone: a reply, the
// all-failed flag and the end of the query's context each wake it.
struct QueryState {
  QueryPtr query;  // names the request in log lines, whose fields are put together when written
  std::unique_ptr<pool::ResChan> queue;
  std::atomic<bool> all_failed{false};
  std::atomic<std::size_t> running{0};  // upstream tasks not yet finished
  std::atomic<bool> replied{false};     // a reply went into the queue
  std::atomic<int> holders{2};          // the upstream side and dispatch

  void release_one() noexcept;
  void upstream_finished() noexcept {
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) all_upstreams_finished();
  }
  void all_upstreams_finished() noexcept {
    if (!replied.load(std::memory_order_acquire)) {
      all_failed.store(true, std::memory_order_release);
      queue->wake();
    }
    release_one();
  }
};

pool::FreeList<std::unique_ptr<QueryState>>& state_pool() {
  static auto* const p = new pool::FreeList<std::unique_ptr<QueryState>>(
      pool::bounds_for_bytes(sizeof(QueryState)));
  return *p;
}

void QueryState::release_one() noexcept {
  if (holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  query.reset();
  pool::ReleaseResChan(std::move(queue));
  state_pool().give(std::unique_ptr<QueryState>(this));
}

// Gives the state back on every way out of dispatch.
struct DispatchReturned {
  QueryState* state;
  ~DispatchReturned() { state->release_one(); }
};

// Logs what an upstream's exchange, started at start, gave: an error (but the very values of
// a cancelled or expired context, which are expected: another upstream was faster, or the
// query's time ran out; anything else, even one wrapping them, is logged) or an accepted
// reply.
void log_exchange(const QueryPtr& query, std::string_view name,
                  std::chrono::steady_clock::time_point start, const Result<MsgPtr>& r) {
  // Nothing for a declined query; the clock is read only for a line that is written.
  if (r && (!*r || !dispatcher_log().enabled(LogLevel::debug))) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!r) {
    const Error& err = r.error();
    if (err != context_canceled && err != deadline_exceeded) {
      getRequestLogger(query)->warningf("dispatch: upstream {} err after {}ms: {},", name, ms, err);
    }
    return;
  }
  debugRequest(query, "dispatch: reply from upstream {} accepted, rtt: {}ms", name, ms);
}

// name is a copy: the task may outlive dispatch (upstream names are short, so no allocation).
asio::awaitable<void> upstream_task(std::shared_ptr<Upstream> upstream, std::string name,
                                    ContextPtr ctx, QueryPtr query, QueryState* state) {
  const auto start = std::chrono::steady_clock::now();
  Result<MsgPtr> r = co_await upstream->Exchange(std::move(ctx), std::move(query));
  log_exchange(state->query, name, start, r);
  if (r && *r && state->queue->try_send(std::move(*r))) {
    state->replied.store(true, std::memory_order_release);
  }
  state->upstream_finished();
}

enum class Event { context_done, all_failed, reply };

// When several events are ready at once, one of them at random; none: the wait itself was
// cancelled, and nothing more will come.
Event pick(std::span<const Event> ready) {
  if (ready.empty()) return Event::all_failed;
  if (ready.size() == 1) return ready[0];
  thread_local std::minstd_rand rng(std::random_device{}());
  return ready[rng() % ready.size()];
}

}  // namespace

asio::awaitable<Result<MsgPtr>> Dispatcher::dispatch(ContextPtr ctx, QueryPtr query) const {
  auto owned = state_pool().take();
  if (!owned) owned = std::make_unique<QueryState>();
  QueryState* state = owned.release();
  state->query = query;
  state->queue = pool::GetResChan();
  state->all_failed.store(false, std::memory_order_relaxed);
  state->replied.store(false, std::memory_order_relaxed);
  state->holders.store(2, std::memory_order_relaxed);
  state->running.store(upstreams.size() + 1, std::memory_order_relaxed);
  DispatchReturned returned{state};

  auto ex = co_await asio::this_coro::executor;
  for (const auto& [name, upstream] : upstreams) {
    asio::co_spawn(ex, upstream_task(upstream, name, ctx, query, state),
                   [state](std::exception_ptr e) {
                     if (!e) return;
                     // Exchange reports failures as values; an exception here is a bug,
                     // but the query's resources must still come back.
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       getRequestLogger(state->query)
                           ->errorf("dispatch: upstream task threw: {}", x.what());
                     } catch (...) {
                       getRequestLogger(state->query)->error("dispatch: upstream task threw");
                     }
                     state->upstream_finished();
                   });
  }
  // The extra count taken above stands for the loop: with no upstreams, or when every
  // upstream has already returned, this is where the all-failed signal fires.
  state->upstream_finished();

  // Declared after `returned`, so unregistered before the queue can go back to its pool.
  auto on_end = ctx->on_done([queue = state->queue.get()](const Error&) { queue->wake(); });

  MsgPtr reply = state->queue->try_receive();
  if (!reply && !ctx->done() && !state->all_failed.load(std::memory_order_acquire)) {
    // The wait itself: no coroutine frame for receive() nor for the initiation.
    auto [ec, received] =
        co_await state->queue->async_receive(ex, asio::as_tuple(asio::deferred));
    reply = std::move(received);
  }
  Event ready[3];
  std::size_t n = 0;
  if (ctx->done()) ready[n++] = Event::context_done;
  if (state->all_failed.load(std::memory_order_acquire)) ready[n++] = Event::all_failed;
  if (reply) ready[n++] = Event::reply;

  switch (pick(std::span<const Event>(ready, n))) {
    case Event::context_done: co_return fail(ctx->err());
    case Event::all_failed: co_return fail(err_all_failed);
    case Event::reply: break;
  }
  co_return std::move(reply);
}

asio::awaitable<Result<MsgPtr>> Dispatcher::dispatch_deadline_only(ContextPtr ctx,
                                                                  QueryPtr query) const {
  if (upstreams.size() != 1 || !upstreams.begin()->second->endsByContextDeadline()) {
    co_return co_await dispatch(std::move(ctx), std::move(query));
  }
  // The exchange returns by the context's deadline, the only way the context ends before this
  // returns: waiting for it here is waiting for the first of the three events.
  const auto& [name, upstream] = *upstreams.begin();
  const auto start = std::chrono::steady_clock::now();
  Result<MsgPtr> r = co_await upstream->Exchange(ctx, query);
  log_exchange(query, name, start, r);
  if (r && *r) {
    // A reply and the end of the context, both ready: one of them at random, as in dispatch.
    const Event both[] = {Event::context_done, Event::reply};
    if (ctx->done() && pick(both) == Event::context_done) co_return fail(ctx->err());
    co_return std::move(*r);
  }
  // A failure that came with the end of the context is that end: dispatch, woken by the end,
  // would not have waited for it. The deadline may have passed a moment before the context's
  // timer tells it.
  if (ctx->done()) co_return fail(ctx->err());
  if (ctx->deadline() && std::chrono::steady_clock::now() >= *ctx->deadline()) {
    co_return fail(deadline_exceeded);
  }
  co_return fail(err_all_failed);
}

asio::awaitable<Result<MsgPtr>> Dispatcher::ServeDNS(ContextPtr ctx, QueryPtr query) const {
  co_return co_await dispatch(std::move(ctx), std::move(query));
}

}  // namespace zelvan::dispatcher
