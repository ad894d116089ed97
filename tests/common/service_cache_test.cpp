#include "common/service_cache.hpp"

#include <atomic>
#include <cstdint>
#include <new>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelvan {
namespace {

class CountedService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  static inline std::atomic<std::uint64_t> generation{0};
  explicit CountedService(boost::asio::execution_context& owner) : service(owner) {}
  ~CountedService() override { generation.fetch_add(1, std::memory_order_release); }

 private:
  void shutdown() override {}
};

using Cache = ServiceCache<CountedService>;

// The remembered service is the context's own, and a context made where a destroyed one was
// is not taken for it.
TEST(ServiceCache, RemembersTheLastLookupUntilItsServiceGoes) {
  // Storage of its own, so that the second context lands where the first one was.
  alignas(boost::asio::io_context) unsigned char storage[sizeof(boost::asio::io_context)];
  auto* io = new (storage) boost::asio::io_context;
  EXPECT_EQ(Cache::find(*io), nullptr);
  CountedService& first = Cache::use(*io);
  EXPECT_EQ(&first, &boost::asio::use_service<CountedService>(*io));
  EXPECT_EQ(Cache::find(*io), &first);

  boost::asio::io_context other;
  EXPECT_EQ(Cache::find(other), nullptr);
  EXPECT_NE(&Cache::use(other), &first);
  EXPECT_EQ(Cache::find(*io), nullptr) << "only the last lookup is kept";
  EXPECT_EQ(&Cache::use(*io), &first);

  io->~io_context();
  io = new (storage) boost::asio::io_context;
  EXPECT_EQ(Cache::find(*io), nullptr);
  EXPECT_EQ(&Cache::use(*io), &boost::asio::use_service<CountedService>(*io));
  io->~io_context();
}

}  // namespace
}  // namespace zelvan
