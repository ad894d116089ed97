#pragma once
// Socket deadlines: run one operation raced against a deadline timer and, optionally, the
// end of a Context. Whichever comes first cancels the others; the call returns when all of
// them have finished, so nothing is left running and no exception is thrown.
//
//   // a single Asio operation, given as a deferred operation: result as with as_tuple
//   auto [ec, n] = co_await net::with_timeout(sock.async_read_some(buf, deferred), 1s, ctx);
//   if (ec) return fail(net::to_error(ec));   // err_timeout, context errors, or the socket's
//
//   // a coroutine returning Result<T>
//   Result<Msg> r = co_await net::with_deadline(readMsgFromTCP(sock), now + 8s);
//
// The operation's own success always wins, even when the deadline passed meanwhile. When it
// fails because the deadline or the context cancelled it, the error is the timeout or the
// context's instead: errc::timeout, errc::context_canceled, errc::deadline_exceeded as error
// codes; err_timeout, context_canceled, deadline_exceeded as Errors.
//
// After a timeout the socket stays open. A cancelled single read or write leaves it usable,
// but a composed operation (async_read of an exact size, a framed message) may have
// consumed part of its data: close the connection then.
//
// On an io_context run by several threads, run the calling coroutine on a strand: Asio's
// per-operation cancellation is not safe against completions on other threads. On a context
// that one thread runs (an IoPool's), a single operation without a context has no timer of
// its own: its deadline waits in the context's queue (detail::DeadlineQueue).

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/context.hpp"
#include "common/deadline_heap.hpp"
#include "common/error.hpp"

namespace zelvan::net {

// "i/o timeout": the deadline passed before the operation finished.
extern const Error err_timeout;

enum class errc {
  timeout = 1,        // "i/o timeout"
  context_canceled,   // "context canceled"
  deadline_exceeded,  // "context deadline exceeded"
};

const boost::system::error_category& net_category() noexcept;
boost::system::error_code make_error_code(errc e) noexcept;

// The Error for an error code: the sentinels err_timeout, context_canceled and
// deadline_exceeded for the codes above, a null Error for success, otherwise an Error with
// the code's message.
Error to_error(const boost::system::error_code& ec);

inline bool is_timeout(const Error& err) noexcept { return is(err, err_timeout); }

}  // namespace zelvan::net

template <>
struct boost::system::is_error_code_enum<zelvan::net::errc> : std::true_type {};

namespace zelvan::net {

namespace detail {

template <typename Signature>
struct result_tuple;
template <typename... Args>
struct result_tuple<void(boost::system::error_code, Args...)> {
  using type = std::tuple<boost::system::error_code, std::decay_t<Args>...>;
};

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename Ex>
struct is_awaitable<boost::asio::awaitable<T, Ex>> : std::true_type {};

template <typename Op>
concept async_op = !is_awaitable<std::decay_t<Op>>::value;

// The operation's code, or the deadline's or the context's when one of them ended it.
boost::system::error_code settle(const boost::system::error_code& op,
                                 const boost::system::error_code& timer,
                                 const boost::system::error_code& ctx_wait,
                                 const Context* ctx) noexcept;

// For an operation that failed: the deadline's or the context's error when one of them
// ended it, otherwise null.
Error expiry_error(const boost::system::error_code& timer,
                   const boost::system::error_code& ctx_wait, const Context* ctx);

// Whether e is the operation_aborted error that Asio throws in a coroutine awaiting after it
// has been cancelled.
bool is_cancellation(const std::exception_ptr& e) noexcept;

class DeadlineQueue;

// The deadline of one operation in its context's DeadlineQueue. Lives in the waiting
// coroutine's frame; leaves the queue when it goes, whether or not it expired.
struct QueuedDeadline {
  explicit QueuedDeadline(std::chrono::steady_clock::time_point at) noexcept { slot.at = at; }
  ~QueuedDeadline();
  QueuedDeadline(const QueuedDeadline&) = delete;
  QueuedDeadline& operator=(const QueuedDeadline&) = delete;

  DeadlineSlot slot;
  boost::asio::cancellation_signal cancel;  // emitted (terminal) when the deadline has passed
  bool expired = false;
  DeadlineQueue* queue = nullptr;  // the queue it was last put in
};

// The queue of the context that runs ex, when that context is run by one thread only (an
// IoPool's); otherwise null. There, the deadlines of single operations share one timer: no
// timer, lock or allocation per operation. Everything about the queue happens on that
// thread, so its expiry may cancel an operation on a strand of the context directly.
DeadlineQueue* deadline_queue_of(const boost::asio::any_io_executor& ex);
// ex: the caller's executor, for the queue's timer when it has none yet.
void enqueue(DeadlineQueue& queue, QueuedDeadline& d, const boost::asio::any_io_executor& ex);

// What with_deadline shares with its timer's handler.
struct DeadlineState {
  boost::asio::cancellation_signal cancel;
  bool finished = false;  // the operation completed: the timer must not touch it any more
  bool expired = false;   // the timer fired first and cancelled the operation
};

template <std::size_t N, typename Group, std::size_t... I>
auto take_result(Group& g, std::index_sequence<I...>) {
  // g holds (completion order, the operation's arguments..., timer code[, context code]).
  return std::tuple<std::decay_t<std::tuple_element_t<I + 1, Group>>...>(
      std::move(std::get<I + 1>(g))...);
}

}  // namespace detail

// A deferred Asio operation whose completion starts with an error_code (e.g.
// `sock.async_read_some(buf, boost::asio::deferred)`), raced against `deadline` and the end
// of `ctx` (none when null). Gives the completion arguments as a tuple.
template <detail::async_op Op>
auto with_deadline(Op op, std::chrono::steady_clock::time_point deadline, ContextPtr ctx = {})
    -> boost::asio::awaitable<
        typename detail::result_tuple<boost::asio::completion_signature_of_t<Op>>::type> {
  namespace asio = boost::asio;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  using Tuple = typename detail::result_tuple<asio::completion_signature_of_t<Op>>::type;
  constexpr std::size_t n = std::tuple_size_v<Tuple>;

  auto ex = co_await asio::this_coro::executor;
  if (!ctx) {
    // On a context of one thread, not even a timer of its own: the queue's expiry cancels the
    // operation through its cancellation slot.
    if (detail::DeadlineQueue* queue = detail::deadline_queue_of(ex)) {
      detail::QueuedDeadline d(deadline);
      detail::enqueue(*queue, d, ex);
      Tuple out = co_await std::move(op)(
          asio::bind_cancellation_slot(d.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
      if (std::get<0>(out) && d.expired) std::get<0>(out) = errc::timeout;
      co_return out;
    }
  }
  asio::steady_timer timer(ex, deadline);
  if (ctx) {
    // The group gives its operations handlers without an executor; bound to ours, the
    // context's wait completes here instead of on a system-executor thread of its own.
    auto g = co_await make_parallel_group(
                 std::move(op), timer.async_wait(asio::deferred),
                 ctx->async_wait(asio::bind_executor(ex, asio::deferred)))
                 .async_wait(wait_for_one(), asio::use_awaitable);
    Tuple out = detail::take_result<n>(g, std::make_index_sequence<n>());
    std::get<0>(out) =
        detail::settle(std::get<0>(out), std::get<n + 1>(g), std::get<n + 2>(g), ctx.get());
    co_return out;
  }
  // Without a context this sits on every socket read and write, so it avoids the cost of a
  // parallel group: the timer cancels the operation through its cancellation slot. The
  // timer's handler may run after we return (it is posted when the timer is cancelled), so
  // what it touches lives in a shared block; on our strand it never runs concurrently with us.
  auto state = std::allocate_shared<detail::DeadlineState>(asio::recycling_allocator<void>());
  timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->finished) return;
    state->expired = true;
    state->cancel.emit(asio::cancellation_type::terminal);
  });
  Tuple out = co_await std::move(op)(
      asio::bind_cancellation_slot(state->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  state->finished = true;
  state->cancel.slot().clear();
  timer.cancel();
  if (std::get<0>(out) && state->expired) std::get<0>(out) = errc::timeout;
  co_return out;
}

// A coroutine giving Result<T>, raced against `deadline` and the end of `ctx`. On expiry the
// coroutine is cancelled; its result stands when it succeeded anyway. T must be default
// constructible. An exception escaping the coroutine is rethrown here, except the one Asio
// throws at the coroutine's next await once it has been cancelled: that is the expiry.
template <typename T>
boost::asio::awaitable<Result<T>> with_deadline(boost::asio::awaitable<Result<T>> op,
                                                std::chrono::steady_clock::time_point deadline,
                                                ContextPtr ctx = {}) {
  namespace asio = boost::asio;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto finish = [&](std::exception_ptr e, Result<T>&& r, const boost::system::error_code& t,
                    const boost::system::error_code& c) -> Result<T> {
    if (e) {
      if (detail::is_cancellation(e)) {
        if (Error lost = detail::expiry_error(t, c, ctx.get())) return fail(std::move(lost));
      }
      std::rethrow_exception(e);
    }
    if (!r) {
      if (Error lost = detail::expiry_error(t, c, ctx.get())) return fail(std::move(lost));
    }
    return std::move(r);
  };
  if (ctx) {
    // As above: the context's wait completes on our executor.
    auto [order, e, r, t, c] =
        co_await make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                     timer.async_wait(asio::deferred),
                                     ctx->async_wait(asio::bind_executor(ex, asio::deferred)))
            .async_wait(wait_for_one(), asio::use_awaitable);
    co_return finish(e, std::move(r), t, c);
  }
  auto [order, e, r, t] =
      co_await make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  co_return finish(e, std::move(r), t, boost::asio::error::operation_aborted);
}

template <detail::async_op Op>
auto with_timeout(Op op, std::chrono::steady_clock::duration timeout, ContextPtr ctx = {}) {
  return with_deadline(std::move(op), std::chrono::steady_clock::now() + timeout, std::move(ctx));
}

template <typename T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<Result<T>> op,
                                               std::chrono::steady_clock::duration timeout,
                                               ContextPtr ctx = {}) {
  return with_deadline(std::move(op), std::chrono::steady_clock::now() + timeout, std::move(ctx));
}

}  // namespace zelvan::net
