#pragma once
// InflightGroup: duplicate-call suppression keyed by text. The first caller of a key runs the
// call in its own coroutine; callers of the same key that arrive while it runs do not start
// another one but wait, suspended (no thread blocks), for its value. The key leaves the group
// as soon as the call has returned, so a caller arriving later starts a fresh call.
//
//   auto [value, shared] = co_await group.Do(key, [&] { return work(ctx, query); });
//
// Waiting cannot be cancelled: a joined caller gets the value whenever the call ends, whatever
// happens to its own context. When the call throws, every caller of it gets the exception.
//
// A call costs one table entry (the key is the caller's string, moved in): the running call
// lives in the frame of the caller that runs it and each waiter in the frame of its caller;
// only a waiter's type-erased completion handler is allocated.

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvan::dispatcher {

template <typename T>
class InflightGroup {
 public:
  struct Outcome {
    T value;
    bool shared;  // the value went to more than one caller (the runner included)
  };

  InflightGroup() = default;
  InflightGroup(const InflightGroup&) = delete;
  InflightGroup& operator=(const InflightGroup&) = delete;
  // Every call must have ended: the group is where its callers meet.
  ~InflightGroup() = default;

  // fn() gives an awaitable<T>; it is called (and awaited) only when no call of key is in
  // flight, so whatever it captures must be valid for the caller that starts the call.
  template <typename F>
  boost::asio::awaitable<Outcome> Do(std::string key, F fn);

  // Keys whose call is running.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  struct Call;

  // A caller waiting for someone else's call; lives in that caller's coroutine frame.
  struct Waiter {
    explicit Waiter(InflightGroup& g) : group(g) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Normally unlinked by the call's end; a frame destroyed while linked (io_context
    // shutdown) takes itself out.
    ~Waiter() {
      std::lock_guard lock(group.mu_);
      if (call != nullptr) call->unlink(this);
    }

    InflightGroup& group;
    // All guarded by group.mu_ until done turns true; read-only after the completion.
    Call* call = nullptr;  // the call waited for, while linked into its list
    Waiter* next = nullptr;
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    Handler handler;  // set once the caller has suspended
    // The caller's executor, tracking work so that its loop keeps running meanwhile.
    boost::asio::any_io_executor work;
  };

  // A running call; lives in the frame of the caller that runs it.
  struct Call {
    explicit Call(std::string k) : key(std::move(k)) {}
    void unlink(Waiter* w) noexcept {
      for (Waiter** p = &head; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
          *p = w->next;
          break;
        }
      }
      w->call = nullptr;
    }

    std::string key;          // the table's key points into it
    Waiter* head = nullptr;   // guarded by mu_
    std::size_t dups = 0;     // callers that joined; guarded by mu_
  };

  // A waiter's handler with its argument, posted to the waiter's executor. Move-only on
  // purpose: Boost 1.81's any_completion_handler takes an lvalue of itself as a new handler
  // to wrap, so a copy must never be attempted.
  struct Completion {
    Handler h;
    std::exception_ptr error;
    Completion(Handler handler, std::exception_ptr e) : h(std::move(handler)), error(std::move(e)) {}
    Completion(Completion&&) noexcept = default;
    Completion(const Completion&) = delete;
    void operator()() { std::move(h)(std::move(error)); }
  };

  // Ends the call's entry and completes its waiters once; gives whether any joined. With
  // value null (the runner's frame went away without a result) the waiting frames are
  // destroyed instead of resumed, as the io_context does with every other pending handler.
  bool finish(Call& c, std::exception_ptr error, const std::optional<T>* value);
  boost::asio::awaitable<T> wait(Waiter& w);

  // The runner's frame may be destroyed mid-call (io_context shutdown): its waiters must not
  // keep pointing at it.
  struct Running {
    InflightGroup& group;
    Call& call;
    bool finished = false;
    ~Running() {
      if (!finished) group.finish(call, nullptr, nullptr);
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string_view, Call*> calls_;  // guarded by mu_
};

template <typename T>
template <typename F>
boost::asio::awaitable<typename InflightGroup<T>::Outcome> InflightGroup<T>::Do(std::string key,
                                                                              F fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(std::string_view(key)); it != calls_.end()) {
    Waiter w(*this);
    Call* c = it->second;
    w.call = c;
    w.next = c->head;
    c->head = &w;
    ++c->dups;
    lock.unlock();
    T v = co_await wait(w);
    co_return Outcome{std::move(v), true};
  }
  Call call(std::move(key));
  calls_.emplace(std::string_view(call.key), &call);
  lock.unlock();

  Running running{*this, call};
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await fn());
  } catch (...) {
    error = std::current_exception();
  }
  running.finished = true;
  const bool shared = finish(call, error, &value);
  if (error) std::rethrow_exception(error);
  co_return Outcome{std::move(*value), shared};
}

template <typename T>
boost::asio::awaitable<T> InflightGroup<T>::wait(Waiter& w) {
  namespace asio = boost::asio;
  // Throws the call's exception, if it threw.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&w](auto handler) {
        std::unique_lock lock(w.group.mu_);
        if (w.done) {  // the call ended between joining and suspending
          lock.unlock();
          asio::post(asio::append(std::move(handler), w.error));
          return;
        }
        w.work = asio::prefer(asio::get_associated_executor(handler),
                              asio::execution::outstanding_work.tracked);
        // Not operator=: Boost 1.81's move assignment re-wraps the handler endlessly.
        Handler(std::move(handler)).swap(w.handler);
      },
      asio::use_awaitable);
  co_return std::move(*w.value);
}

template <typename T>
bool InflightGroup<T>::finish(Call& c, std::exception_ptr error, const std::optional<T>* value) {
  namespace asio = boost::asio;
  Waiter* suspended = nullptr;  // waiters to complete once the lock is released
  std::unique_lock lock(mu_);
  calls_.erase(std::string_view(c.key));
  const bool shared = c.dups > 0;
  for (Waiter* w = c.head; w != nullptr;) {
    Waiter* next = w->next;
    w->call = nullptr;
    w->done = true;
    w->error = error;
    if (value != nullptr && value->has_value()) w->value = **value;
    w->next = nullptr;
    if (w->handler) {
      w->next = suspended;
      suspended = w;
    } else if (value == nullptr) {
      // Joined but not yet suspended: it completes itself, with nothing to give but this.
      w->error = std::make_exception_ptr(std::logic_error("inflight call abandoned"));
    }
    w = next;
  }
  c.head = nullptr;
  lock.unlock();

  while (suspended != nullptr) {
    Waiter* w = suspended;
    suspended = w->next;  // read before the completion: the waiter may be gone right after
    Handler h = std::move(w->handler);
    boost::asio::any_io_executor ex = std::move(w->work);
    if (value != nullptr) {
      // To the waiter's own executor, the one its handler was taken on.
      asio::post(ex, Completion{std::move(h), w->error});
    }
    // else: h (and with it the waiting frame) is destroyed here, outside the lock.
  }
  return shared;
}

}  // namespace zelvan::dispatcher
