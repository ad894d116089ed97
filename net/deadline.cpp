#include "net/deadline.hpp"

#include <string>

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

Error expiry_error(const boost::system::error_code& timer,
                   const boost::system::error_code& ctx_wait, const Context* ctx) {
  if (!timer) return err_timeout;
  if (ctx != nullptr && !ctx_wait && ctx->done()) return ctx->err();
  return Error();
}

}  // namespace detail

}  // namespace zelvan::net
