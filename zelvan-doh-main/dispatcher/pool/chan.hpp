#pragma once
// ResChan: the dispatcher's result queue, with room for exactly one reply. Upstream tasks
// offer to it without waiting (a reply that finds it full is dropped); the dispatching
// coroutine waits on it. A queue is bound to no executor: each wait completes on the waiting
// coroutine's own executor, so one pool of queues serves every io_context.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "dns/message.hpp"

namespace zelvan::dispatcher::pool {

class ResChan {
 public:
  using Reply = std::shared_ptr<dns::Msg>;
  using Signature = void(boost::system::error_code, Reply);

  ResChan() = default;
  ResChan(const ResChan&) = delete;
  ResChan& operator=(const ResChan&) = delete;
  // A wait still pending completes with operation_aborted.
  ~ResChan();

  // Hands reply to the waiting coroutine, or keeps it when none waits. False, and reply is
  // dropped, when a reply is already kept (or reply is null). Never blocks. A caller on the
  // waiter's executor may find the waiter has run on before this returns.
  bool try_send(Reply reply);

  // The kept reply, or null.
  Reply try_receive();

  // Waits for a reply; the handler runs on ex (or on its own associated executor), never
  // inside this call. Completes with operation_aborted and no reply when the wait is cancelled
  // through the handler's cancellation slot (as when it loses an awaitable `||`) or when the
  // queue is reset. One wait at a time: a second one fails at once with already_started.
  template <typename Token>
  auto async_receive(boost::asio::any_io_executor ex, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::any_io_executor ex) {
          start_receive(Waiter(std::move(handler)), std::move(ex));
        },
        token, std::move(ex));
  }

  // async_receive from a coroutine on that coroutine's executor: the reply, or null when the
  // wait was cancelled.
  boost::asio::awaitable<Reply> receive();

  // Ends the wait without a reply: a pending wait completes with success and no reply, and
  // until reset() so does every later one (a reply kept meanwhile is still given). How the
  // dispatcher stops waiting when the query ends for another reason than a reply. Never
  // blocks; safe from any thread.
  void wake();

  // Drops a kept reply, forgets a wake and aborts a pending wait: the queue is as new.
  void reset();

 private:
  using Waiter = boost::asio::any_completion_handler<Signature>;
  struct CancelWait;

  void start_receive(Waiter waiter, boost::asio::any_io_executor ex);
  void cancel_wait(std::uint64_t ticket);
  // Completes the pending wait with ec and reply; lk holds mu_ and is released first. in_place:
  // the waiter may run inside this call when the caller is on its executor.
  void finish_wait(std::unique_lock<std::mutex>& lk, Reply reply, boost::system::error_code ec,
                   bool in_place);

  std::mutex mu_;
  Reply reply_;                   // the kept reply; never set while waiter_ is
  bool woken_ = false;            // wake() was called: waits end at once
  std::optional<Waiter> waiter_;  // the pending wait
  boost::asio::any_io_executor waiter_ex_;  // where waiter_ completes; keeps its context busy
  std::uint64_t ticket_ = 0;  // numbers the waits, so that a stale cancellation does nothing
};

// An empty queue, from the pool or new.
std::unique_ptr<ResChan> GetResChan();

// Empties the queue (a reply that came after the query was answered is dropped) and gives it
// back. Call it only when no upstream task can still send to it.
void ReleaseResChan(std::unique_ptr<ResChan> queue);

}  // namespace zelvan::dispatcher::pool
