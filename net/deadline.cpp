#include "net/deadline.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/io_pool.hpp"
#include "common/service_cache.hpp"
#include "net/strand.hpp"

namespace zelvan::net {

const Error err_timeout("i/o timeout");

namespace {

class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zelvan.net"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::timeout: return std::string(err_timeout.message());
      case errc::context_canceled: return std::string(context_canceled.message());
      case errc::deadline_exceeded: return std::string(deadline_exceeded.message());
    }
    return "unknown zelvan.net error";
  }
};

// The code that stands for the context's end.
boost::system::error_code context_code(const Context& ctx) {
  return is(ctx.err(), context_canceled) ? errc::context_canceled : errc::deadline_exceeded;
}

}  // namespace

const boost::system::error_category& net_category() noexcept {
  static const NetCategory category;
  return category;
}

boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), net_category()};
}

Error to_error(const boost::system::error_code& ec) {
  if (!ec) return Error();
  if (ec.category() == net_category()) {
    switch (static_cast<errc>(ec.value())) {
      case errc::timeout: return err_timeout;
      case errc::context_canceled: return context_canceled;
      case errc::deadline_exceeded: return deadline_exceeded;
    }
  }
  return Error(ec.message());
}

namespace detail {

// A timer or context wait that completed without an error is one that fired; the group
// cancels the losers with operation_aborted.
boost::system::error_code settle(const boost::system::error_code& op,
                                 const boost::system::error_code& timer,
                                 const boost::system::error_code& ctx_wait,
                                 const Context* ctx) noexcept {
  if (!op) return op;
  if (!timer) return errc::timeout;
  if (ctx != nullptr && !ctx_wait && ctx->done()) return context_code(*ctx);
  return op;
}

// The queued deadlines under one timer that waits for the earliest. A deadline that leaves
// early does not move the timer: it may wake once for nothing and then waits for the next.
// Used only by the thread that runs the context.
class DeadlineQueue : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  // Bumped when a queue goes, so that no thread keeps using its cached pointer to it.
  static inline std::atomic<std::uint64_t> generation{0};

  explicit DeadlineQueue(boost::asio::execution_context& owner) : service(owner) {}
  ~DeadlineQueue() override { generation.fetch_add(1, std::memory_order_release); }

  void add(QueuedDeadline& d, const boost::asio::any_io_executor& ex) {
    if (stopped_) return;  // the context is going away: nothing will run any more
    d.queue = this;
    heap_.push(d);
    if (!timer_) timer_.emplace(net::unwrapped(ex));  // its handler needs no strand
    if (!armed_ || d.slot.at < *armed_) arm(d.slot.at);
  }

  void remove(QueuedDeadline& d) noexcept {
    heap_.erase(d);
    if (heap_.empty() && armed_) {
      // Nothing left to wait for: a pending wait would keep the context from running out.
      armed_.reset();
      timer_->cancel();
    }
  }

 private:
  void shutdown() override {
    stopped_ = true;
    heap_.clear();
    armed_.reset();
    timer_.reset();
    generation.fetch_add(1, std::memory_order_release);
  }

  // A pending wait is cancelled by the new expiry; its handler then returns.
  void arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
  }

  void on_timer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // re-armed, or nothing queued
    armed_.reset();
    const auto now = std::chrono::steady_clock::now();
    // One at a time from the top: a cancellation may complete its operation at once, and
    // what that runs may queue or dequeue deadlines of its own.
    while (!heap_.empty() && heap_.earliest() <= now) {
      QueuedDeadline& d = heap_.top();
      remove(d);
      d.expired = true;
      d.cancel.emit(boost::asio::cancellation_type::terminal);
    }
    if (!heap_.empty() && (!armed_ || heap_.earliest() < *armed_)) arm(heap_.earliest());
  }

  DeadlineHeap<QueuedDeadline, &QueuedDeadline::slot> heap_;
  std::optional<std::chrono::steady_clock::time_point> armed_;  // what the timer waits for
  std::optional<boost::asio::steady_timer> timer_;
  bool stopped_ = false;
};

QueuedDeadline::~QueuedDeadline() {
  // A queue that has shut down let go of its deadlines then.
  if (slot.queued()) queue->remove(*this);
}

DeadlineQueue* deadline_queue_of(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (auto* queue = ServiceCache<DeadlineQueue>::find(ctx)) return queue;
  if (!runs_on_one_thread(ctx)) return nullptr;
  return &ServiceCache<DeadlineQueue>::use(ctx);
}

void enqueue(DeadlineQueue& queue, QueuedDeadline& d, const boost::asio::any_io_executor& ex) {
  queue.add(d, ex);
}

Error expiry_error(const boost::system::error_code& timer,
                   const boost::system::error_code& ctx_wait, const Context* ctx) {
  if (!timer) return err_timeout;
  if (ctx != nullptr && !ctx_wait && ctx->done()) return ctx->err();
  return Error();
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

}  // namespace zelvan::net
