#pragma once
// A per-thread memory of the last service looked up, for services looked up on every query:
// asio::use_service takes the execution context's lock and searches its services each time.
//
// Service must count, in `static inline std::atomic<std::uint64_t> generation`, the instances
// that went away (bumped in its destructor), so that a context made later at the address of
// a destroyed one is never taken for it.
//
//   if (auto* s = ServiceCache<MyService>::find(ctx)) return *s;
//   return ServiceCache<MyService>::use(ctx);

#include <atomic>
#include <cstdint>

#include <boost/asio/execution_context.hpp>

namespace zelvan {

template <typename Service>
class ServiceCache {
 public:
  // The service this thread looked up last for ctx, or null.
  static Service* find(const boost::asio::execution_context& ctx) noexcept {
    const Last& last = last_;
    if (&ctx != last.ctx) return nullptr;
    if (Service::generation.load(std::memory_order_acquire) != last.generation) return nullptr;
    return last.service;
  }

  // asio::use_service, remembered for find.
  static Service& use(boost::asio::execution_context& ctx) {
    const std::uint64_t generation = Service::generation.load(std::memory_order_acquire);
    Service& s = boost::asio::use_service<Service>(ctx);
    last_ = Last{&ctx, &s, generation};
    return s;
  }

 private:
  struct Last {
    const boost::asio::execution_context* ctx = nullptr;
    Service* service = nullptr;
    std::uint64_t generation = 0;
  };
  static inline thread_local Last last_;
};

}  // namespace zelvan
