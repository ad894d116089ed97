#include "zelvan-doh-main/dispatcher/pool/chan.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher::pool {
namespace {

using boost::system::error_code;

// Posted, except for a reply handed over by a sender already running on the waiter's
// executor: the waiter then goes on at once, inside try_send, instead of a turn of the event
// loop later. Waits that end any other way may be ended from inside a context's callbacks or
// a cancellation slot, where running the waiter in place is not safe.
void complete(ResChan::Reply reply, error_code ec,
              boost::asio::any_completion_handler<ResChan::Signature> waiter,
              const boost::asio::any_io_executor& ex, bool in_place) {
  auto handler = boost::asio::append(std::move(waiter), ec, std::move(reply));
  if (in_place) {
    boost::asio::dispatch(ex, std::move(handler));
  } else {
    boost::asio::post(ex, std::move(handler));
  }
}

// Never destroyed: tasks on other threads may still give queues back while the process exits.
FreeList<std::unique_ptr<ResChan>>& chan_pool() {
  static auto* const p = new FreeList<std::unique_ptr<ResChan>>(bounds_for_bytes(sizeof(ResChan)));
  return *p;
}

}  // namespace

struct ResChan::CancelWait {
  ResChan* self;
  std::uint64_t ticket;
  void operator()(boost::asio::cancellation_type type) {
    if (type != boost::asio::cancellation_type::none) self->cancel_wait(ticket);
  }
};

ResChan::~ResChan() { reset(); }

void ResChan::finish_wait(std::unique_lock<std::mutex>& lk, Reply reply, error_code ec,
                          bool in_place) {
  Waiter w(std::move(*waiter_));
  waiter_.reset();
  auto ex = std::move(waiter_ex_);
  waiter_ex_ = {};
  lk.unlock();
  complete(std::move(reply), ec, std::move(w), ex, in_place);
}

bool ResChan::try_send(Reply reply) {
  if (!reply) return false;
  std::unique_lock lk(mu_);
  if (waiter_) {
    finish_wait(lk, std::move(reply), {}, /*in_place=*/true);
    return true;
  }
  if (reply_) return false;
  reply_ = std::move(reply);
  return true;
}

ResChan::Reply ResChan::try_receive() {
  std::lock_guard lk(mu_);
  return std::move(reply_);
}

boost::asio::awaitable<ResChan::Reply> ResChan::receive() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ec, reply] = co_await async_receive(ex, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::move(reply);
}

void ResChan::wake() {
  std::unique_lock lk(mu_);
  woken_ = true;
  if (!waiter_) return;
  finish_wait(lk, nullptr, {}, /*in_place=*/false);
}

void ResChan::reset() {
  std::unique_lock lk(mu_);
  Reply dropped = std::move(reply_);  // freed after the lock is released
  woken_ = false;
  ++ticket_;
  if (!waiter_) return;
  finish_wait(lk, nullptr, boost::asio::error::operation_aborted, /*in_place=*/false);
}

void ResChan::start_receive(Waiter waiter, boost::asio::any_io_executor ex) {
  std::unique_lock lk(mu_);
  if (reply_ || woken_ || waiter_) {
    error_code ec;
    if (waiter_) ec = boost::asio::error::already_started;
    Reply reply = std::move(reply_);
    lk.unlock();
    complete(std::move(reply), ec, std::move(waiter), ex, /*in_place=*/false);
    return;
  }
  const std::uint64_t ticket = ++ticket_;
  if (auto slot = waiter.get_cancellation_slot(); slot.is_connected()) {
    slot.template emplace<CancelWait>(CancelWait{this, ticket});
  }
  waiter_.emplace(std::move(waiter));
  waiter_ex_ = boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked);
}

void ResChan::cancel_wait(std::uint64_t ticket) {
  std::unique_lock lk(mu_);
  if (!waiter_ || ticket != ticket_) return;  // already completed, or a later wait
  finish_wait(lk, nullptr, boost::asio::error::operation_aborted, /*in_place=*/false);
}

std::unique_ptr<ResChan> GetResChan() {
  if (auto q = chan_pool().take()) return q;
  return std::make_unique<ResChan>();
}

void ReleaseResChan(std::unique_ptr<ResChan> queue) {
  if (!queue) return;
  queue->reset();
  chan_pool().give(std::move(queue));
}

}  // namespace zelvan::dispatcher::pool
