#pragma once
// Strands for connections and listeners.

#include <boost/asio/any_io_executor.hpp>

namespace zelvan::net {

// A new strand on ex's execution context. When ex is itself a strand the new one sits beside
// it, not inside it, so that work on the two runs in parallel.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex);

// ex without the strands it is wrapped in, and without the work it tracks: for what must run
// on the context itself and must not keep it running, such as a shared timer.
boost::asio::any_io_executor unwrapped(const boost::asio::any_io_executor& ex);

// ex when it is a strand, else a new strand: where a new connection is put, so that the
// exchanges of the task that dialled it need not change strands.
boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex);

}  // namespace zelvan::net
