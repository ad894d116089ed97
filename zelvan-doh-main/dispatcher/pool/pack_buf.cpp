#include "zelvan-doh-main/dispatcher/pool/pack_buf.hpp"

#include <utility>

#include "zelvan-doh-main/dispatcher/pool/buf_pool.hpp"

namespace zelvan::dispatcher::pool {
namespace {

// Never destroyed: tasks on other threads may still give buffers back while the process exits.
BufPool& pack_pool() {
  static BufPool* const p = new BufPool(kPackBufSize);
  return *p;
}

}  // namespace

Buf GetPackBuf() { return pack_pool().get(); }

void ReleasePackBuf(Buf buf) { pack_pool().put(std::move(buf)); }

std::ptrdiff_t PackBufsInUse() noexcept { return pack_pool().in_use(); }

}  // namespace zelvan::dispatcher::pool
