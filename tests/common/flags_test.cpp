/*
 * Tests the command-line flag set. A fixture binds one flag of each kind and captures everything
 * the set prints. Tables of argument lists then check the bound values, the arguments left once
 * parsing stops, and the error text and usage printed on rejection. Further tests cover help
 * handling, the usage layout, and the integer and boolean parsers on their own.
 */
#include "common/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvan {
namespace {

// A set with one flag of each kind plus a one-letter boolean, and everything it prints.
struct Flags {
  // These start away from the registered defaults (debug false against true, cpu 0 against 4), so
  // an empty command line that yields true and 4 shows the defaults were applied.
  bool debug = false;
  bool v = false;
  std::int64_t cpu = 0;
  std::string probe;
  std::string printed;
  // Declared after the variables it writes into, so it is destroyed before them.
  FlagSet set{"prog"};

  Flags() {
    set.bool_var(debug, "debug", true, "more log");
    set.bool_var(v, "v", false, "show version info");
    set.int_var(cpu, "cpu", 4, "the maximum number of CPUs");
    set.string_var(probe, "probe", "", "[ip:port] probe");
    // Captures output so success can be checked to print nothing, and rejection to print the
    // message, a newline, then the usage.
    set.set_output([this](std::string_view s) { printed += s; });
  }
  Result<void> parse(std::vector<std::string> args) { return set.parse(args); }
};

TEST(Flags, ValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    bool v;
    std::int64_t cpu;
    std::string probe;
    std::vector<std::string> rest;
  };
  // Each rest holds what args() returns after parsing stops. Integer and string flags take the
  // next argument even when it starts with a dash: "-cpu -3" gives -3 and "-probe -v" gives "-v".
  // A lone "-" or a plain word stops parsing and stays in rest, while "--" stops parsing and is
  // itself dropped. "--v" means the same as "-v", and only the first "=" splits name from value.
  const Case cases[] = {
      {{}, true, false, 4, "", {}},
      {{"-v"}, true, true, 4, "", {}},
      {{"--v"}, true, true, 4, "", {}},
      {{"-debug=false"}, false, false, 4, "", {}},
      {{"-debug=0", "-debug"}, true, false, 4, "", {}},  // the later one wins
      {{"-v=F"}, true, false, 4, "", {}},
      // A boolean never takes the next argument: "false" is the first non-flag.
      {{"-debug", "false", "-v"}, true, false, 4, "", {"false", "-v"}},
      {{"-cpu=8"}, true, false, 8, "", {}},
      {{"-cpu", "8"}, true, false, 8, "", {}},
      {{"-cpu", "-3"}, true, false, -3, "", {}},
      {{"-cpu", "0x10", "-probe", "-v"}, true, false, 16, "-v", {}},
      {{"-probe=1.2.3.4:853=x"}, true, false, 4, "1.2.3.4:853=x", {}},
      {{"-probe="}, true, false, 4, "", {}},
      {{"x", "-v"}, true, false, 4, "", {"x", "-v"}},
      {{"-", "-v"}, true, false, 4, "", {"-", "-v"}},
      {{"-v", "--", "-cpu=1"}, true, true, 4, "", {"-cpu=1"}},
  };
  for (const auto& c : cases) {
    Flags f;
    SCOPED_TRACE(testing::PrintToString(c.args));
    // ASSERT so that a failed parse does not go on to compare unset values.
    ASSERT_TRUE(f.parse(c.args));
    EXPECT_EQ(f.debug, c.debug);
    EXPECT_EQ(f.v, c.v);
    EXPECT_EQ(f.cpu, c.cpu);
    EXPECT_EQ(f.probe, c.probe);
    EXPECT_EQ(f.set.args(), c.rest);
    EXPECT_EQ(f.printed, "");
  }
}

TEST(Flags, RejectedCommandLinesPrintTheErrorThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The message names the flag with one dash even when it was given with two ("--nope" gives
  // "-nope"). Three dashes or an empty name is a syntax error rather than an unknown flag.
  // Overflow is reported apart from a malformed number.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-v", "--nope"}, "flag provided but not defined: -nope"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-cpu"}, "flag needs an argument: -cpu"},
      {{"-probe"}, "flag needs an argument: -probe"},
      {{"-cpu=abc"}, R"(invalid value "abc" for flag -cpu: parse error)"},
      {{"-cpu", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -cpu: value out of range)"},
      {{"-v=yes"}, R"(invalid boolean value "yes" for -v: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"-debug=\"\t"}, R"(invalid boolean value "\"\t" for -debug: parse error)"},
  };
  for (const auto& c : cases) {
    Flags f;
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = f.parse(c.args);
    ASSERT_FALSE(r);
    // Real rejections must stay distinguishable from a help request, which returns err_help.
    EXPECT_FALSE(is(r.error(), err_help));
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(f.printed, c.error + "\n" + f.set.usage());
  }
}

TEST(Flags, HelpPrintsOnlyTheUsage) {
  // Any of -h, -help or --help=value asks for help. In the last list, help is met before -x, so
  // parsing stops there and the unknown flag is never reported.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help=1"},
                                        {"-v", "-h", "-x"}}) {
    Flags f;
    auto r = f.parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), err_help));
    EXPECT_EQ(f.printed, f.set.usage());
  }
  // A program that defines -h gets it as an ordinary flag.
  Flags f;
  bool h = false;
  f.set.bool_var(h, "h", false, "hours");
  EXPECT_TRUE(f.parse({"-h"}));
  EXPECT_TRUE(h);
}

// Entries are sorted by name, whatever the registration order. Integer and string flags show their
// type name and start the text on the next line. A one-letter boolean keeps its text on the same
// line after a tab. A zero default (false, 0, "") is omitted, and a string default is quoted with
// escapes. Each line of multi-line text gets the same indent. The variables' values before
// registration (quiet true, zero 1, empty "x") do not affect the output.
TEST(Flags, UsageListsTypeTextAndNonZeroDefaults) {
  bool quiet = true, debug = false;
  std::int64_t zero = 1, two = 0;
  std::string empty = "x", text;
  FlagSet set("Zelvan_DoH");
  set.bool_var(debug, "debug", true, "more log");
  set.bool_var(quiet, "quiet", false, "no log");
  set.int_var(two, "cpu", 2, "the maximum number");
  set.int_var(zero, "n", 0, "count");
  set.string_var(empty, "probe", "", "[ip:port] probe");
  set.string_var(text, "name", "a \"b\"", "two\nlines");
  set.bool_var(quiet, "v", false, "show version info");
  set.bool_var(debug, "w", true, "wide");
  EXPECT_EQ(set.usage(),
            "Usage of Zelvan_DoH:\n"
            "  -cpu int\n"
            "    \tthe maximum number (default 2)\n"
            "  -debug\n"
            "    \tmore log (default true)\n"
            "  -n int\n"
            "    \tcount\n"
            "  -name string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\")\n"
            "  -probe string\n"
            "    \t[ip:port] probe\n"
            "  -quiet\n"
            "    \tno log\n"
            "  -v\tshow version info\n"
            "  -w\twide (default true)\n");
}

TEST(Flags, IntegerAndBooleanSyntax) {
  struct Case {
    const char* text;
    std::int64_t value;  // when ok
    const char* error;   // nullptr: ok
  };
  // Signs and the 0x, 0o and 0b prefixes are accepted, and a bare leading 0 means octal, so "08"
  // fails. An underscore may follow a prefix or sit between two digits, but not lead, trail or
  // repeat. The limits are the full int64 range, one past either end gives "value out of range",
  // and leading space is not skipped.
  const Case ints[] = {
      {"0", 0, nullptr},
      {"+7", 7, nullptr},
      {"-0x1F", -31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"1_", 0, "parse error"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    auto r = parse_int_flag(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Only these spellings are accepted: one digit, one letter in either case, or the word in all
  // lower, all upper or leading-capital case; mixed case like "tRUE" fails.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parse_bool_flag(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parse_bool_flag(f), false);
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(parse_bool_flag(bad));
}

}  // namespace
}  // namespace zelvan
