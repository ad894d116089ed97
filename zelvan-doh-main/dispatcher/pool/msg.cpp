#include "zelvan-doh-main/dispatcher/pool/msg.hpp"

#include <utility>

#include "zelvan-doh-main/dispatcher/pool/free_list.hpp"

namespace zelvan::dispatcher::pool {
namespace {

// A message whose sections grew beyond this many entries is freed rather than kept, so that
// one huge reply does not pin its vectors in the pool.
constexpr std::size_t kMaxKeptEntries = 64;

// Never destroyed: tasks on other threads may still give messages back while the process exits.
FreeList<std::unique_ptr<dns::Msg>>& msg_pool() {
  static auto* const p = new FreeList<std::unique_ptr<dns::Msg>>(bounds_for_bytes(sizeof(dns::Msg)));
  return *p;
}

}  // namespace

std::unique_ptr<dns::Msg> GetMsg() {
  if (auto m = msg_pool().take()) return m;
  msg_pool().note_made();
  return std::make_unique<dns::Msg>();
}

void ReleaseMsg(std::unique_ptr<dns::Msg> msg) {
  if (!msg) return;
  if (msg->question.capacity() > kMaxKeptEntries || msg->answer.capacity() > kMaxKeptEntries ||
      msg->ns.capacity() > kMaxKeptEntries || msg->extra.capacity() > kMaxKeptEntries) {
    msg_pool().note_dropped();
    return;
  }
  msg->question.clear();
  msg->answer.clear();
  msg->ns.clear();
  msg->extra.clear();
  msg->wire.forget();
  msg_pool().give(std::move(msg));
}

std::ptrdiff_t MsgsInUse() noexcept { return msg_pool().in_use(); }

}  // namespace zelvan::dispatcher::pool
