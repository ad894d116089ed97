/*
 * Two process-wide BufPools, made on first use and never freed, lend the 2-byte TCP length-prefix
 * buffers and the 2048-byte write buffers; each Get must be matched by its Release, which the
 * InUse counters track.
 */
#include "zelvan-doh-main/dispatcher/pool/tcp_buf.hpp"

#include <utility>

#include "zelvan-doh-main/dispatcher/pool/buf_pool.hpp"
#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"

namespace zelvan::dispatcher::pool {
namespace {

// Never destroyed: tasks on other threads may still give buffers back while the process exits.
BufPool& header_pool() {
  static BufPool* const p = new BufPool(kTCPHeaderBufSize);
  return *p;
}

BufPool& write_pool() {
  static BufPool* const p = new BufPool(kTCPWriteBufSize);
  return *p;
}

}  // namespace

Buf GetTCPHeaderBuf() { return header_pool().get(); }

void ReleaseTCPHeaderBuf(Buf buf) { header_pool().put(std::move(buf)); }

Buf GetTCPWriteBuf() { return write_pool().get(); }

void ReleaseTCPWriteBuf(Buf buf) {
  // A user that shortened the buffer must restore its full 2048-byte length before giving it back;
  // any other length is fatal.
  if (buf.size() != kTCPWriteBufSize) fatal("invalid buf size");
  write_pool().put(std::move(buf));
}

std::ptrdiff_t TCPHeaderBufsInUse() noexcept { return header_pool().in_use(); }

std::ptrdiff_t TCPWriteBufsInUse() noexcept { return write_pool().in_use(); }

}  // namespace zelvan::dispatcher::pool
