// The flag parser on arbitrary command lines (arguments separated by NUL bytes), with the tray
// program's flags. Integers that parse must read back the same from their decimal, hex, octal
// and binary forms, and agree with std::from_chars on plain decimal text; a parse leaves a
// suffix of the arguments, prints nothing when it succeeds and the usage when it does not.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/flags.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace zelvan;

namespace {

using zelvan::fuzz::check;

void check_int(std::string_view text) {
  auto v = parse_int_flag(text);
  if (!v) {
    check(is(v.error(), v.error()) && !v.error().message().empty());
    return;
  }
  const bool neg = *v < 0;
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(*v) : static_cast<std::uint64_t>(*v);
  const char* sign = neg ? "-" : "";
  for (const std::string& form : {fmt::format("{}", *v), fmt::format("{}0x{:x}", sign, mag),
                                  fmt::format("{}0o{:o}", sign, mag), fmt::format("{}0b{:b}", sign, mag),
                                  fmt::format("{}0{:o}", sign, mag)}) {
    auto again = parse_int_flag(form);
    check(again && *again == *v);
  }
  // Plain decimal (no prefix, no leading zero, no underscore) is what from_chars reads.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("-0123456789") == std::string_view::npos &&
      !digits.starts_with("0") && !digits.starts_with("-0")) {
    std::int64_t want = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    check(ec == std::errc() && end == digits.data() + digits.size() && want == *v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (std::size_t start = 0;;) {
      const auto end = input.find('\0', start);
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  for (const auto& a : args) {
    check_int(a);
    auto b = parse_bool_flag(a);
    check(!b || a == "1" || a == "0" || a.size() <= 5);
  }

  bool debug = false, quiet = false, v = false;
  std::int64_t cpu = 0;
  std::string dot, tcp, printed;
  FlagSet set("Zelvan_DoH");
  set.bool_var(debug, "debug", true, "more log");
  set.bool_var(quiet, "quiet", false, "no log");
  set.int_var(cpu, "cpu", 2, "the maximum number of CPUs that can be executing simultaneously");
  set.bool_var(v, "v", false, "show version info");
  set.string_var(dot, "probe-dot-timeout", "", "[ip:port] probe dot");
  set.string_var(tcp, "probe-tcp-timeout", "", "[ip:port] probe tcp");
  set.set_output([&](std::string_view s) { printed += s; });

  auto r = set.parse(args);
  const auto& rest = set.args();
  check(rest.size() <= args.size());
  check(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
  if (r) {
    check(printed.empty());
    // Parsing stopped at a non-flag, or after "--", or at the end.
    if (!rest.empty()) {
      const std::size_t at = args.size() - rest.size();
      check(rest[0].size() < 2 || rest[0][0] != '-' || (at > 0 && args[at - 1] == "--"));
    }
  } else if (is(r.error(), err_help)) {
    check(printed == set.usage());
  } else {
    check(printed == std::string(r.error().message()) + "\n" + set.usage());
  }
  return 0;
}
