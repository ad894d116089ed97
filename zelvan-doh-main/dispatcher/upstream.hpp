#pragma once
// The one operation every upstream offers the dispatcher.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "dns/message.hpp"

namespace zelvan::dispatcher {

// A reply owned by whoever holds the pointer; the dispatcher hands it to the client unchanged.
using MsgPtr = std::shared_ptr<dns::Msg>;
// A query shared, read-only, by every upstream working on it; upstream tasks may outlive the
// dispatch that started them, so they hold it too.
using QueryPtr = std::shared_ptr<const dns::Msg>;

class Upstream {
 public:
  virtual ~Upstream() = default;

  // Three outcomes: a reply (accepted), a null reply without error (this upstream declines
  // the query: not a failure, not logged), or an error. Never modifies the query (work on a
  // copy); returns in bounded time, and may stop early once ctx ends.
  virtual boost::asio::awaitable<Result<MsgPtr>> Exchange(ContextPtr ctx, QueryPtr query) = 0;

  // True when Exchange never waits past the deadline of the context it is given: it returns
  // by then, give or take the turn of the event loop that tells it.
  virtual bool endsByContextDeadline() const noexcept { return false; }
};

}  // namespace zelvan::dispatcher
