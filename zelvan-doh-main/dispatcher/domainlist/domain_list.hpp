#pragma once
// A set of domain names in presentation form that answers whether a name or one of its
// parent domains is listed. Names are kept byte for byte: no case folding, no unescaping.

#include <cstddef>
#include <string_view>

#include "zelvan-doh-main/dispatcher/domainlist/fixed_key_set.hpp"

namespace zelvan::dispatcher::domainlist {

class List {
 public:
  // Stores name unchanged; again the same name changes nothing. Names longer than 256
  // bytes are told apart by their first 256 bytes only.
  void Add(std::string_view name);

  // Exactly this name (one probe).
  bool has(std::string_view name) const noexcept;

  // The name or one of its parents, looked up from the top-level label down. A "." that
  // follows an odd number of backslashes is part of a label, not a boundary. The root "."
  // never matches. Allocation-free.
  bool Has(std::string_view name) const noexcept;

  std::size_t Len() const noexcept { return s_.size() + m_.size() + l_.size(); }

  // Called once the list is complete: tables tightened to what they hold.
  void shrink_to_fit();

 private:
  FixedKeySet<16> s_;   // names of at most 16 bytes
  FixedKeySet<32> m_;   // 17 to 32 bytes
  FixedKeySet<256> l_;  // longer
};

}  // namespace zelvan::dispatcher::domainlist
