#include "zelvan-doh-main/dispatcher/domainlist/domain_list.hpp"

namespace zelvan::dispatcher::domainlist {

void List::Add(std::string_view name) {
  if (name.size() <= 16) {
    s_.insert(FixedKeySet<16>::make_key(name));
  } else if (name.size() <= 32) {
    m_.insert(FixedKeySet<32>::make_key(name));
  } else {
    l_.insert(FixedKeySet<256>::make_key(name));
  }
}

bool List::has(std::string_view name) const noexcept {
  if (name.size() <= 16) return s_.contains(FixedKeySet<16>::make_key(name));
  if (name.size() <= 32) return m_.contains(FixedKeySet<32>::make_key(name));
  return l_.contains(FixedKeySet<256>::make_key(name));
}

bool List::Has(std::string_view name) const noexcept {
  if (name == ".") return false;
  // Label starts are the positions after an unescaped "." other than the final character.
  // Walking them right to left visits the suffixes shortest first and needs no buffer of
  // offsets, whatever the number of labels. Whether a dot is escaped depends only on the
  // run of backslashes just before it, so the right-to-left walk sees the same boundaries
  // as a left-to-right one.
  for (std::size_t i = name.size() < 2 ? 0 : name.size() - 1; i-- > 0;) {
    if (name[i] != '.') continue;
    std::size_t backslashes = 0;
    while (backslashes < i && name[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0 && has(name.substr(i + 1))) return true;
  }
  return has(name);
}

void List::shrink_to_fit() {
  s_.shrink_to_fit();
  m_.shrink_to_fit();
  l_.shrink_to_fit();
}

}  // namespace zelvan::dispatcher::domainlist
