#pragma once
// Scratch DNS message objects, reused so that their section vectors keep their capacity.

#include <memory>

#include "dns/message.hpp"

namespace zelvan::dispatcher::pool {

// A message object from the pool (header and sections as its last user left them after
// ReleaseMsg), or a new empty one.
std::unique_ptr<dns::Msg> GetMsg();

// Empties the question, answer, authority and additional sections and gives the message back.
// The header stays as it is: a taker that needs a clean header sets it itself.
void ReleaseMsg(std::unique_ptr<dns::Msg> msg);

// Messages handed out and not given back (FreeList::in_use).
std::ptrdiff_t MsgsInUse() noexcept;

}  // namespace zelvan::dispatcher::pool
