#include "common/flags.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace zelvan {

const Error err_help("flag: help requested");

namespace {

const Error err_parse("parse error");
const Error err_range("value out of range");

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && digit_value(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> parse_bool_flag(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(err_parse);
}

Result<std::int64_t> parse_int_flag(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(err_parse);

  unsigned base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 2 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading zero: octal; the zero itself is a digit
    }
  }

  constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of the most negative
  std::uint64_t magnitude = 0;
  bool underscores = false;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) return fail(err_parse);
    any_digit = true;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      return fail(err_range);
    }
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  if (!any_digit) return fail(err_parse);
  if (underscores && !underscores_ok(text)) return fail(err_parse);
  if (negative) {
    if (magnitude > limit) return fail(err_range);
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= limit) return fail(err_range);
  return static_cast<std::int64_t>(magnitude);
}

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
      }) {}

void FlagSet::bool_var(bool& target, std::string name, bool value, std::string usage) {
  target = value;
  flags_.insert_or_assign(std::move(name),
                          Flag{Kind::boolean, std::move(usage), value ? "true" : "false", &target});
}

void FlagSet::int_var(std::int64_t& target, std::string name, std::int64_t value,
                      std::string usage) {
  target = value;
  flags_.insert_or_assign(std::move(name),
                          Flag{Kind::integer, std::move(usage), std::to_string(value), &target});
}

void FlagSet::string_var(std::string& target, std::string name, std::string value,
                         std::string usage) {
  target = value;
  flags_.insert_or_assign(std::move(name),
                          Flag{Kind::text, std::move(usage), std::move(value), &target});
}

Result<void> FlagSet::parse(std::span<const std::string> arguments) {
  std::vector<std::string> rest(arguments.begin(), arguments.end());
  std::reverse(rest.begin(), rest.end());  // taken from the back
  Error err;
  while (parse_one(rest, err)) {
  }
  std::reverse(rest.begin(), rest.end());
  rest_ = std::move(rest);
  if (err) return fail(err);
  return {};
}

bool FlagSet::parse_one(std::vector<std::string>& rest, Error& err) {
  if (rest.empty()) return false;
  const std::string arg = rest.back();
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      rest.pop_back();
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = report(fmt::format("bad flag syntax: {}", arg));
    return false;
  }
  rest.pop_back();

  std::string_view value;
  bool has_value = false;
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      out_(usage());
      err = err_help;
      return false;
    }
    err = report(fmt::format("flag provided but not defined: -{}", name));
    return false;
  }
  Flag& flag = it->second;
  const std::string flag_name(name);

  if (flag.kind == Kind::boolean) {
    if (!has_value) {
      *std::get<bool*>(flag.target) = true;
      return true;
    }
  } else if (!has_value) {
    if (rest.empty()) {
      err = report(fmt::format("flag needs an argument: -{}", flag_name));
      return false;
    }
    std::string next = std::move(rest.back());
    rest.pop_back();
    err = set_value(flag_name, flag, next);
    return !err;
  }
  err = set_value(flag_name, flag, value);
  return !err;
}

Error FlagSet::set_value(const std::string& name, Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::boolean: {
      auto b = parse_bool_flag(value);
      if (!b) {
        return report(fmt::format("invalid boolean value {} for -{}: {}", quoted(value), name,
                                b.error()));
      }
      *std::get<bool*>(flag.target) = *b;
      return {};
    }
    case Kind::integer: {
      auto i = parse_int_flag(value);
      if (!i) {
        return report(fmt::format("invalid value {} for flag -{}: {}", quoted(value), name,
                                i.error()));
      }
      *std::get<std::int64_t*>(flag.target) = *i;
      return {};
    }
    case Kind::text:
      std::get<std::string*>(flag.target)->assign(value);
      return {};
  }
  return {};
}

Error FlagSet::report(std::string message) {
  out_(message + "\n");
  out_(usage());
  return Error(std::move(message));
}

std::string FlagSet::usage() const { return fmt::format("Usage of {}:\n{}", name_, defaults()); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.kind == Kind::integer) entry += " int";
    if (flag.kind == Kind::text) entry += " string";
    // "  -x" is short enough to keep the text on its own line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    const bool zero = flag.kind == Kind::boolean   ? flag.default_text == "false"
                      : flag.kind == Kind::integer ? flag.default_text == "0"
                                                   : flag.default_text.empty();
    if (!zero) {
      entry += " (default ";
      entry += flag.kind == Kind::text ? quoted(flag.default_text) : flag.default_text;
      entry += ')';
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace zelvan
