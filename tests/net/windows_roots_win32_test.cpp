#include "net/windows_roots.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zelvan::net {
namespace {

// The system's store is not empty on any Windows (Wine fills it from the host's roots).
TEST(WindowsRoots, CopiesTheSystemStoreIntoTheContext) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  EXPECT_GT(add_windows_roots(ctx.get()), 0);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  EXPECT_GT(sk_X509_OBJECT_num(objects), 0);
}

}  // namespace
}  // namespace zelvan::net
