#include "dns/message.hpp"

#include <charconv>
#include <random>

namespace zelvan::dns {

RRPtr new_rr(std::string name, std::uint16_t rrtype, std::uint32_t ttl, RData data,
             std::uint16_t rrclass) {
  return std::make_shared<RR>(RR{std::move(name), rrtype, rrclass, ttl, std::move(data)});
}

RR* Msg::is_edns0() const noexcept {
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (*it && (*it)->rrtype == TypeOPT) return it->get();
  }
  return nullptr;
}

Msg& Msg::set_question(std::string_view name, std::uint16_t qtype) {
  wire.forget();
  header.id = random_id();
  header.recursion_desired = true;
  question.resize(1);
  question[0].name.assign(name);
  question[0].qtype = qtype;
  question[0].qclass = ClassINET;
  return *this;
}

Msg& Msg::set_reply(const Msg& request) {
  wire.forget();
  header = Header{};
  header.id = request.header.id;
  header.response = true;
  header.opcode = request.header.opcode;
  if (header.opcode == OpcodeQuery) {
    header.recursion_desired = request.header.recursion_desired;
    header.checking_disabled = request.header.checking_disabled;
  }
  question.clear();
  if (!request.question.empty()) question.push_back(request.question.front());
  return *this;
}

Msg& Msg::set_edns0(std::uint16_t udp_size, bool do_bit) {
  if (is_edns0() != nullptr) return *this;
  auto opt = new_opt(udp_size);
  set_edns_do(*opt, do_bit);
  extra.push_back(std::move(opt));
  return *this;
}

void Msg::clear() noexcept {
  header = Header{};
  question.clear();
  answer.clear();
  ns.clear();
  extra.clear();
  wire.forget();
}

std::span<const std::uint8_t> Msg::decoded_wire() const noexcept {
  const auto& bytes = wire.bytes_;
  if (bytes.empty()) return {};
  Header as_decoded = wire.header_;
  as_decoded.id = header.id;
  if (!(as_decoded == header)) return {};
  const std::size_t sizes[] = {question.size(), answer.size(), ns.size(), extra.size()};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t count = std::size_t{bytes[4 + 2 * i]} << 8 | bytes[5 + 2 * i];
    if (sizes[i] != count) return {};
  }
  return bytes;
}

namespace {

std::vector<RRPtr> deep_copy_section(const std::vector<RRPtr>& in) {
  std::vector<RRPtr> out;
  out.reserve(in.size());
  for (const auto& rr : in) out.push_back(rr ? std::make_shared<RR>(*rr) : nullptr);
  return out;
}

bool same_records(const std::vector<RRPtr>& a, const std::vector<RRPtr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  }
  return true;
}

}  // namespace

Msg Msg::deep_copy() const {
  Msg m;
  m.header = header;
  m.question = question;
  m.answer = deep_copy_section(answer);
  m.ns = deep_copy_section(ns);
  m.extra = deep_copy_section(extra);
  return m;
}

bool operator==(const Msg& a, const Msg& b) {
  return a.header == b.header && a.question == b.question && same_records(a.answer, b.answer) &&
         same_records(a.ns, b.ns) && same_records(a.extra, b.extra);
}

std::uint16_t random_id() {
  // Per thread, so that concurrent callers need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen() & 0xFFFF);
}

// As the Question formatter writes it, without going through a format string: every query's
// request logger carries this text.
void append_question_text(std::string& out, const Msg& m) {
  const auto number = [&out](std::uint16_t v) {
    char digits[8];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  out.push_back('[');
  for (std::size_t i = 0; i < m.question.size(); ++i) {
    const Question& q = m.question[i];
    if (i > 0) out.push_back(' ');
    out.push_back('{');
    out.append(q.name);
    out.push_back(' ');
    number(q.qtype);
    out.push_back(' ');
    number(q.qclass);
    out.push_back('}');
  }
  out.push_back(']');
}

std::string question_text(const Msg& m) {
  std::string out;
  append_question_text(out, m);
  return out;
}

}  // namespace zelvan::dns
