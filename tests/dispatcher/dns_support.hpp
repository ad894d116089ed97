#pragma once
// DNS messages for tests, built with our own codec.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.hpp"

namespace zelvan::test {

inline dns::Msg make_query(std::string_view name, std::uint16_t qtype = dns::TypeA) {
  dns::Msg q;
  q.set_question(name, qtype);
  return q;
}

inline std::size_t packed_size(const dns::Msg& m) {
  auto wire = dns::pack(m);
  return wire ? wire->size() : 0;
}

// A reply to query with one A record.
inline dns::Msg make_a_reply(const dns::Msg& query, std::array<std::uint8_t, 4> addr) {
  dns::Msg r;
  r.set_reply(query);
  r.answer.push_back(dns::new_rr(query.question.at(0).name, dns::TypeA, 300, dns::rdata::A{addr}));
  return r;
}

// A reply to query whose packed form is exactly size bytes (up to about 65000), made of TXT
// character-strings.
inline dns::Msg make_reply_of_size(const dns::Msg& query, std::size_t size) {
  dns::Msg r;
  r.set_reply(query);
  const std::string owner = query.question.empty() ? "." : query.question[0].name;
  auto rr = dns::new_rr(owner, dns::TypeTXT, 60, dns::rdata::TXT{{std::string()}});
  r.answer.push_back(rr);
  std::size_t have = packed_size(r);
  auto& strings = rr->as<dns::rdata::TXT>()->strings;
  std::size_t extra = size > have ? size - have : 0;
  while (extra > 0) {
    std::size_t len = std::min<std::size_t>(255, extra - 1);
    strings.emplace_back(len, 'x');
    extra -= len + 1;
  }
  return r;
}

}  // namespace zelvan::test
