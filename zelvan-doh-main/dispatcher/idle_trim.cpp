#include "zelvan-doh-main/dispatcher/idle_trim.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "common/memory.hpp"
#include "net/strand.hpp"
#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher {

namespace asio = boost::asio;

IdleTrim::IdleTrim(std::vector<asio::any_io_executor> threads, Clock::duration quiet,
                   Actions actions)
    : threads_(std::move(threads)),
      quiet_(quiet),
      actions_(std::move(actions)),
      timer_(net::new_strand(threads_.at(0))) {
  if (!actions_.once) actions_.once = [] { pool::drain_all(); };
  if (!actions_.per_thread) actions_.per_thread = [] { release_free_memory(); };
}

void IdleTrim::mark_busy() {
  busy_.store(true);
  if (!armed_.exchange(true)) asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->wait();
  });
}

void IdleTrim::wait() {
  timer_.expires_after(quiet_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->check();
  });
}

void IdleTrim::check() {
  if (busy_.exchange(false)) {
    wait();
    return;
  }
  trim();
  armed_.store(false);
  // A query that came between the two lines above found the timer still armed and left it to
  // us; it, or we, set it again (both operations are sequentially consistent, so one of the two
  // sees the other).
  if (busy_.load() && !armed_.exchange(true)) wait();
}

void IdleTrim::trim() {
  actions_.once();
  for (const auto& ex : threads_) asio::post(ex, actions_.per_thread);
}

}  // namespace zelvan::dispatcher
