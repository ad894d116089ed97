#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zelvan::platform {
namespace {

// Splits a command line the way the Microsoft C runtime and CommandLineToArgvW do for the
// arguments after the program name: the reader at the other end of windows_command_line.
std::vector<std::string> parse_windows_args(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

struct QuotingCase {
  std::vector<std::string_view> args;
  std::string_view line;
};

TEST(WindowsCommandLine, QuotesByTheWindowsRules) {
  const QuotingCase cases[] = {
      {{"cmd", "/C", "netsh interface ip show dns \"Ethernet 2\""},
       R"(cmd /C "netsh interface ip show dns \"Ethernet 2\"")"},
      {{"cmd", "/C", "tasklist"}, "cmd /C tasklist"},
      {{"a b"}, R"("a b")"},
      {{"a\tb"}, "\"a\tb\""},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"no\"blank"}, R"(no\"blank)"},
      {{R"(a\"b)"}, R"(a\\\"b)"},
      {{R"(a\\"b)"}, R"(a\\\\\"b)"},
      {{R"(a\b c)"}, R"("a\b c")"},           // a backslash before anything else stays single
      {{R"(C:\dir\)"}, R"(C:\dir\)"},         // unquoted: the trailing backslash escapes nothing
      {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},  // quoted: it would escape the closing quote
      {{R"(C:\my dir\\)"}, R"("C:\my dir\\\\")"},
      {{""}, R"("")"},
      {{"x", "", "y"}, R"(x "" y)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(c.args), c.line);
    std::vector<std::string> want(c.args.begin(), c.args.end());
    EXPECT_EQ(parse_windows_args(c.line), want) << c.line;
  }
}

TEST(WindowsCommandLine, RoundTripsArbitraryArguments) {
  // The characters that matter to the quoting, mixed at random.
  constexpr std::string_view alphabet = "ab \t\"\\";
  std::mt19937 rng(8);
  std::uniform_int_distribution<std::size_t> len(0, 8), pick(0, alphabet.size() - 1), count(1, 4);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args(count(rng));
    for (auto& a : args) {
      for (std::size_t n = len(rng); n > 0; --n) a += alphabet[pick(rng)];
    }
    std::vector<std::string_view> views(args.begin(), args.end());
    auto line = windows_command_line(views);
    ASSERT_EQ(parse_windows_args(line), args) << line;
  }
}

}  // namespace
}  // namespace zelvan::platform
