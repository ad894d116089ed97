#include "common/context.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/service_cache.hpp"

namespace zelvan {

const Error context_canceled("context canceled");
const Error deadline_exceeded("context deadline exceeded");

namespace asio = boost::asio;
using Waiter = detail::ContextWaiter;

namespace {

std::atomic<std::uint64_t> next_wait_id{1};

}  // namespace

namespace detail {

// The deadlines of every context on one execution context, behind one timer armed at the
// earliest. Most contexts end long before their deadline: leaving is taking an entry out of a
// heap, where a timer of their own would have to be cancelled, and its cancellation delivered
// as a handler of its own. The timer is cancelled only when no deadline is left, so that an
// io_context with nothing else to do can return from run().
class DeadlineService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // Counts the services that went away, for ServiceCache.
  static inline std::atomic<std::uint64_t> generation{0};

  explicit DeadlineService(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}
  ~DeadlineService() override { generation.fetch_add(1, std::memory_order_release); }

  static DeadlineService& of(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (auto* service = ServiceCache<DeadlineService>::find(ctx)) return *service;
    return ServiceCache<DeadlineService>::use(ctx);
  }

  // ex: an executor of this service's execution context, for the timer made on first use.
  void add(Context& c, Context::time_point at, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    c.deadline_slot_.at = at;
    entries_.push(c);
    if (stopped_) return;  // the io_context is going away: nothing will run any more
    if (!timer_) timer_.emplace(unwrapped(ex));
    if (!armed_ || at < *armed_) arm(at);
  }

  void remove(Context& c) {
    std::lock_guard lock(mu_);
    if (!c.deadline_slot_.queued()) return;
    entries_.erase(c);
    if (entries_.empty() && armed_) {
      armed_.reset();
      timer_->cancel();
    }
  }

 private:
  // The timer goes first: it was made after this service, so the service behind it is
  // destroyed before this one.
  void shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    armed_.reset();
    timer_.reset();
  }

  // The timer's handler may run on any thread of the context: a strand of a connection or a
  // listener would only hold it up.
  static asio::any_io_executor unwrapped(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    }
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
  }

  // Requires mu_. A pending wait is cancelled by the new expiry; its handler then returns.
  void arm(Context::time_point at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](boost::system::error_code ec) { on_timer(ec); });
  }

  void on_timer(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed, or nothing left to wait for
    std::vector<ContextPtr> due;
    {
      std::lock_guard lock(mu_);
      armed_.reset();
      const auto now = Context::clock::now();
      while (!entries_.empty() && entries_.earliest() <= now) {
        Context* c = &entries_.top();
        entries_.erase(*c);
        // A context being destroyed has no owner left to tell.
        if (auto pinned = c->weak_from_this().lock()) due.push_back(std::move(pinned));
      }
      if (!entries_.empty()) arm(entries_.earliest());
    }
    for (auto& c : due) c->end(deadline_exceeded);
  }

  std::mutex mu_;
  DeadlineHeap<Context, &Context::deadline_slot_> entries_;  // guarded by mu_
  std::optional<Context::time_point> armed_;               // guarded by mu_
  std::optional<asio::steady_timer> timer_;                // used under mu_
  bool stopped_ = false;                                   // guarded by mu_
};

}  // namespace detail

// Installed in a waiter's cancellation slot. It may be invoked after the wait completed,
// from another thread, so it holds nothing but a weak reference and the waiter's id.
struct Context::WaitCancel {
  std::weak_ptr<Context> ctx;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t) const {
    if (auto self = ctx.lock()) self->cancel_wait(id);
  }
};

Context::Context(Private, ContextPtr parent, std::optional<time_point> deadline, bool endless)
    : endless_(endless), deadline_(deadline), parent_(std::move(parent)) {}

Context::~Context() {
  if (deadlines_ != nullptr) deadlines_->remove(*this);
  // First of all: the parent's end() may be looking at our link right now.
  if (parent_) parent_->remove_child(&parent_link_);
  // Children and callbacks hold a reference to us, so only waiters can be left.
  while (head_ != nullptr) {
    auto* n = head_;
    unlink(n);
    if (n->kind == detail::ContextNode::Kind::waiter) {
      auto* w = static_cast<Waiter*>(n);
      w->complete(w, asio::error::operation_aborted);
    }
  }
}

const ContextPtr& Context::background() {
  // Never destroyed: waiters may still sit on it while the process exits.
  static const ContextPtr* root = new ContextPtr(
      std::make_shared<Context>(Private{}, nullptr, std::nullopt, /*endless=*/true));
  return *root;
}

ContextPtr Context::with_cancel(const ContextPtr& parent) {
  return make_child(parent, std::nullopt, nullptr);
}

ContextPtr Context::with_deadline(const ContextPtr& parent, time_point deadline,
                                  const asio::any_io_executor& ex) {
  return make_child(parent, deadline, &ex);
}

ContextPtr Context::with_timeout(const ContextPtr& parent, clock::duration timeout,
                                 const asio::any_io_executor& ex) {
  return make_child(parent, clock::now() + timeout, &ex);
}

ContextPtr Context::make_child(const ContextPtr& parent_in, std::optional<time_point> deadline,
                               const asio::any_io_executor* ex) {
  const ContextPtr& parent = parent_in ? parent_in : background();
  // A parent's earlier deadline makes our own timer pointless: its end reaches us anyway.
  bool own_timer = deadline && !(parent->deadline_ && *parent->deadline_ <= *deadline);
  std::optional<time_point> effective = own_timer ? deadline : parent->deadline_;
  auto ctx = std::make_shared<Context>(Private{}, parent->endless_ ? nullptr : parent,
                                       effective, /*endless=*/false);

  if (own_timer) {
    if (*deadline <= clock::now()) {
      ctx->end(deadline_exceeded);
      return ctx;
    }
    ctx->deadlines_ = &detail::DeadlineService::of(*ex);
    ctx->deadlines_->add(*ctx, *deadline, *ex);
  }

  if (ctx->parent_) {
    Error parent_err;
    {
      std::lock_guard lock(parent->mu_);
      if (parent->done_.load(std::memory_order_relaxed)) {
        parent_err = parent->err_;
      } else {
        parent->link(&ctx->parent_link_);
      }
    }
    if (parent_err) ctx->end(parent_err);
  }
  return ctx;
}

void Context::cancel() {
  if (!endless_) end(context_canceled);
}

Error Context::err() const {
  return done() ? err_ : Error();
}

void Context::link(detail::ContextNode* n) {
  n->prev = nullptr;
  n->next = head_;
  if (head_ != nullptr) head_->prev = n;
  head_ = n;
  n->linked = true;
}

void Context::unlink(detail::ContextNode* n) {
  if (n->prev != nullptr) n->prev->next = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  if (head_ == n) head_ = n->next;
  n->prev = n->next = nullptr;
  n->linked = false;
}

void Context::remove_child(detail::ContextNode* n) {
  std::lock_guard lock(mu_);
  if (n->linked) unlink(n);
}

// Runs at most once with effect. Everything in the list is unlinked under the lock and then
// notified without it, so a callback may cancel, create or drop contexts freely.
void Context::end(const Error& err) {
  // A callback may drop the last outside reference to us while we are still in here.
  ContextPtr self = weak_from_this().lock();
  std::unique_lock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  err_ = err;
  done_.store(true, std::memory_order_release);
  if (deadlines_ != nullptr) deadlines_->remove(*this);

  while (head_ != nullptr) {
    auto* n = head_;
    unlink(n);
    switch (n->kind) {
      case detail::ContextNode::Kind::child: {
        // The link is the first thing a dying child removes, under our lock; while it is
        // still here the child is intact, and lock() tells whether it is still alive.
        ContextPtr pinned = static_cast<detail::ChildNode*>(n)->child->weak_from_this().lock();
        if (!pinned) break;
        lock.unlock();
        pinned->end(err);
        pinned.reset();
        lock.lock();
        break;
      }
      case detail::ContextNode::Kind::waiter: {
        auto* w = static_cast<Waiter*>(n);
        lock.unlock();
        w->complete(w, {});
        lock.lock();
        break;
      }
      case detail::ContextNode::Kind::callback: {
        auto* cb = static_cast<detail::CallbackNode*>(n);
        running_.store(cb, std::memory_order_relaxed);
        running_thread_ = std::this_thread::get_id();
        lock.unlock();
        cb->invoke(cb, err);  // cb may be gone after this: its destructor may run inside
        lock.lock();
        running_.store(nullptr, std::memory_order_release);
        running_.notify_all();
        break;
      }
    }
  }
  lock.unlock();
  // An ended child has nothing more to hear from its parent; keep long-lived lists short.
  if (parent_) parent_->remove_child(&parent_link_);
}

void Context::initiate_wait(Waiter* w) {
  w->id = next_wait_id.fetch_add(1, std::memory_order_relaxed);
  // The slot belongs to the waiter's thread of execution: set it up before anyone else can
  // see the waiter.
  if (w->slot.is_connected()) w->slot.emplace<WaitCancel>(weak_from_this(), w->id);
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      link(w);
      return;
    }
  }
  w->complete(w, {});
}

void Context::cancel_wait(std::uint64_t id) {
  Waiter* found = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto* n = head_; n != nullptr; n = n->next) {
      if (n->kind == detail::ContextNode::Kind::waiter && static_cast<Waiter*>(n)->id == id) {
        found = static_cast<Waiter*>(n);
        unlink(n);
        break;
      }
    }
  }
  if (found != nullptr) found->complete(found, asio::error::operation_aborted);
}

void Context::add_callback(detail::CallbackNode* n) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      link(n);
      return;
    }
  }
  n->invoke(n, err_);
}

void Context::remove_callback(detail::CallbackNode* n) {
  {
    std::lock_guard lock(mu_);
    if (n->linked) {
      unlink(n);
      return;
    }
    // Already run, or running right now. Running on this thread means we are being destroyed
    // from inside the callback itself: end() does not touch it after it returns.
    if (running_.load(std::memory_order_relaxed) != n ||
        running_thread_ == std::this_thread::get_id()) {
      return;
    }
  }
  for (auto* r = running_.load(std::memory_order_acquire); r == n;
       r = running_.load(std::memory_order_acquire)) {
    running_.wait(r, std::memory_order_acquire);
  }
}

namespace {

asio::awaitable<void> wait_on(ContextPtr self) {
  if (self->done()) co_return;
  co_await self->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> Context::wait() {
  return wait_on(shared_from_this());
}

}  // namespace zelvan
