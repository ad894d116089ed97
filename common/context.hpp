#pragma once
// Cancellation context: a tree of contexts where ending a parent ends every descendant.
// A context ends once, either through cancel() or when its deadline passes, and from then on
// err() is one of the two shared values context_canceled / deadline_exceeded (compare them
// with is() or ==, by identity). Coroutines wait for the end with wait(); other code reacts
// to it with on_done().
//
//   auto conn = Context::with_cancel(listener_ctx);
//   auto query = Context::with_timeout(conn, 5s, executor);
//   co_await (query->wait() || exchange());       // race the end of the context
//   auto close_on_end = query->on_done([&](const Error&) { ... });
//
// Every operation is thread-safe: a context may be cancelled from any thread while
// coroutines on other threads wait on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include "common/deadline_heap.hpp"
#include "common/error.hpp"

namespace zelvan {

// The two values err() can report; single values, recognised by identity.
extern const Error context_canceled;   // "context canceled"
extern const Error deadline_exceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;

namespace detail {

class DeadlineService;

// A link in the list of things a context notifies when it ends. The list owns nothing: a
// child's link lives in the child, a callback's in its DoneCallback, a waiter's node is
// owned by whoever unlinks it (under the context's lock).
struct ContextNode {
  enum class Kind : std::uint8_t { child, waiter, callback };
  explicit ContextNode(Kind k) noexcept : kind(k) {}
  ContextNode* prev = nullptr;
  ContextNode* next = nullptr;
  Kind kind;
  bool linked = false;  // guarded by the owning context's mutex
};

struct ChildNode : ContextNode {
  explicit ChildNode(Context* c) noexcept : ContextNode(Kind::child), child(c) {}
  Context* child;
};

struct CallbackNode : ContextNode {
  CallbackNode() noexcept : ContextNode(Kind::callback) {}
  void (*invoke)(CallbackNode*, const Error&) noexcept = nullptr;
};

// A pending async_wait; the typed part below holds the handler.
struct ContextWaiter : ContextNode {
  ContextWaiter() noexcept : ContextNode(Kind::waiter) {}
  std::uint64_t id = 0;  // how the cancellation slot finds it: the slot may outlive it
  boost::asio::cancellation_slot slot;
  // Posts the handler's completion with ec and frees the waiter.
  void (*complete)(ContextWaiter*, boost::system::error_code) = nullptr;
};

template <typename Handler>
struct ContextWaitOp final : ContextWaiter {
  using Alloc = typename std::allocator_traits<boost::asio::associated_allocator_t<
      Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<ContextWaitOp>;

  explicit ContextWaitOp(Handler&& h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {
    slot = boost::asio::get_associated_cancellation_slot(handler);
    complete = &do_complete;
  }

  static ContextWaitOp* create(Handler&& h) {
    Alloc alloc(boost::asio::get_associated_allocator(h, boost::asio::recycling_allocator<void>()));
    ContextWaitOp* p = std::allocator_traits<Alloc>::allocate(alloc, 1);
    return new (p) ContextWaitOp(std::move(h));
  }

  static void do_complete(ContextWaiter* base, boost::system::error_code ec) {
    auto* self = static_cast<ContextWaitOp*>(base);
    Alloc alloc(boost::asio::get_associated_allocator(self->handler,
                                                      boost::asio::recycling_allocator<void>()));
    Handler h(std::move(self->handler));
    auto work = std::move(self->work);
    self->~ContextWaitOp();
    std::allocator_traits<Alloc>::deallocate(alloc, self, 1);
    boost::asio::post(boost::asio::append(std::move(h), ec));
  }

  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

}  // namespace detail

template <typename F>
class DoneCallback;

class Context : public std::enable_shared_from_this<Context> {
  struct Private {};

 public:
  using clock = std::chrono::steady_clock;
  using time_point = clock::time_point;

  // The root: never ends, cannot be cancelled, has no deadline. Children linked to it cost
  // nothing on its side, so a context with its own time limit independent of the caller is
  // simply with_timeout(Context::background(), d, ex).
  static const ContextPtr& background();

  // A child that ends when cancel() is called or when the parent ends (with the parent's
  // error). A null parent means background().
  static ContextPtr with_cancel(const ContextPtr& parent);

  // As with_cancel, and it also ends with deadline_exceeded at `deadline`; the effective
  // deadline is min(deadline, parent's deadline). The deadline waits in one timer shared by
  // the contexts of ex's io_context, which must outlive the context. A deadline already past
  // ends it at once.
  static ContextPtr with_deadline(const ContextPtr& parent, time_point deadline,
                                  const boost::asio::any_io_executor& ex);
  static ContextPtr with_timeout(const ContextPtr& parent, clock::duration timeout,
                                 const boost::asio::any_io_executor& ex);

  // Ends this context and its descendants with context_canceled; no effect once ended
  // (and none on background()).
  void cancel();

  // Null until the context ends, then context_canceled or deadline_exceeded, forever.
  Error err() const;
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // The effective deadline (own or inherited), if any.
  std::optional<time_point> deadline() const noexcept { return deadline_; }

  // Completes when the context ends. When the awaiting operation is cancelled instead
  // (e.g. the other side of `wait() || op` won) it completes as well, without an exception;
  // check done() when that matters. Keeps the context alive while pending.
  boost::asio::awaitable<void> wait();

  // The same as an asynchronous operation with signature void(error_code): success when the
  // context ended, operation_aborted when the wait was cancelled through the handler's
  // cancellation slot or the context was destroyed first (the caller keeps it alive).
  // Completion is posted to the handler's executor. Per-operation cancellation from a
  // multi-threaded io_context needs a strand, as for any Asio operation. Inside a parallel
  // group bind the caller's executor to the token: the group's per-operation handlers carry
  // none, and the system executor would run the completion on a thread of its own.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, ContextPtr self) {
          using Op = detail::ContextWaitOp<decltype(handler)>;
          self->initiate_wait(Op::create(std::move(handler)));
        },
        token, shared_from_this());
  }

  // Calls fn(err) once when the context ends, on the thread that ends it (at once, on this
  // thread, when it has already ended). Destroying the returned handle unregisters fn and,
  // if fn is running on another thread at that moment, waits for it to return. fn must not
  // throw and should be quick: post to an executor to touch I/O objects.
  template <typename F>
  [[nodiscard]] DoneCallback<std::decay_t<F>> on_done(F&& fn);

  Context(Private, ContextPtr parent, std::optional<time_point> deadline, bool endless);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  template <typename F>
  friend class DoneCallback;
  friend class detail::DeadlineService;
  struct WaitCancel;

  static ContextPtr make_child(const ContextPtr& parent, std::optional<time_point> deadline,
                               const boost::asio::any_io_executor* ex);
  void end(const Error& err);
  void link(detail::ContextNode* n);     // requires mu_
  void unlink(detail::ContextNode* n);   // requires mu_
  void remove_child(detail::ContextNode* n);
  void initiate_wait(detail::ContextWaiter* w);
  void cancel_wait(std::uint64_t id);
  void add_callback(detail::CallbackNode* n);
  void remove_callback(detail::CallbackNode* n);

  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  Error err_;  // written once under mu_ before done_ turns true, read-only afterwards
  const bool endless_;
  const std::optional<time_point> deadline_;
  const ContextPtr parent_;  // keeps the parent (and so its list) alive while we are linked
  detail::ChildNode parent_link_{this};
  detail::ContextNode* head_ = nullptr;  // guarded by mu_
  // Where the deadline waits, when the context has one of its own: set before the context is
  // shared; the position is guarded by the service's lock.
  detail::DeadlineService* deadlines_ = nullptr;
  DeadlineSlot deadline_slot_;
  // The callback end() is running outside the lock, so that its handle's destructor on
  // another thread can wait for it to return.
  std::atomic<const detail::CallbackNode*> running_{nullptr};
  std::thread::id running_thread_;  // guarded by mu_
};

// Registration made by Context::on_done; unregisters in its destructor. Neither copyable
// nor movable (the context links to it by address); it can also be constructed directly,
// e.g. inside a std::optional: opt.emplace(ctx, fn).
template <typename F>
class DoneCallback : private detail::CallbackNode {
 public:
  template <typename G>
  DoneCallback(ContextPtr ctx, G&& fn) : fn_(std::forward<G>(fn)), ctx_(std::move(ctx)) {
    invoke = [](detail::CallbackNode* n, const Error& err) noexcept {
      static_cast<DoneCallback*>(n)->fn_(err);
    };
    if (ctx_) ctx_->add_callback(this);
  }
  ~DoneCallback() {
    if (ctx_) ctx_->remove_callback(this);
  }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  F fn_;
  ContextPtr ctx_;
};

template <typename G>
DoneCallback(ContextPtr, G) -> DoneCallback<G>;

template <typename F>
DoneCallback<std::decay_t<F>> Context::on_done(F&& fn) {
  return DoneCallback<std::decay_t<F>>(shared_from_this(), std::forward<F>(fn));
}

}  // namespace zelvan
