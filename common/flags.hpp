#pragma once
// Single-dash command-line flags, as the tray program has always taken them:
//
//   -name            a boolean flag: set to true (the only way to switch it off is -name=false)
//   -name=value      any flag
//   -name value      a flag that is not boolean takes the next argument, whatever it looks like
//
// "--name" is read like "-name". Parsing stops at the first argument that is not a flag ("-"
// alone and any argument without a leading dash), and after "--", which is consumed.
// A rejected command line writes the error and the usage to the output; "-h" or "-help",
// unless defined, writes the usage alone and gives err_help. Nothing here ends the process:
// the caller picks the exit status (by convention 0 for err_help, 2 otherwise).
//
// The usage lists the flags sorted by name:
//
//   Usage of NAME:
//     -cpu int
//       	the maximum number of ... (default 2)
//     -v	show version info
//
// a boolean flag shows no type; a one-letter boolean flag keeps its text on the same line after
// a tab; the default is shown unless it is false, 0 or empty (a text default in quotes).

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zelvan {

// "flag: help requested".
extern const Error err_help;

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // name heads the usage ("Usage of NAME:"). The output defaults to standard error.
  explicit FlagSet(std::string name);

  // Each call sets target to value and registers the flag; target must outlive the set.
  // A name registered twice replaces the earlier flag.
  void bool_var(bool& target, std::string name, bool value, std::string usage);
  void int_var(std::int64_t& target, std::string name, std::int64_t value, std::string usage);
  void string_var(std::string& target, std::string name, std::string value, std::string usage);

  void set_output(Output out) { out_ = std::move(out); }

  // Parses the arguments after the program name. On failure the message (not for help) and
  // the usage have gone to the output; the error is err_help or says what was wrong, e.g.
  // "flag provided but not defined: -x".
  Result<void> parse(std::span<const std::string> arguments);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const noexcept { return rest_; }

  // "Usage of NAME:\n" followed by defaults().
  std::string usage() const;
  // One entry per flag, in name order, in the layout shown above.
  std::string defaults() const;

 private:
  enum class Kind { boolean, integer, text };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string default_text;  // the value at registration, as text
    std::variant<bool*, std::int64_t*, std::string*> target;
  };

  // One flag at the front of rest; false when parsing is over (or failed: then err is set).
  bool parse_one(std::vector<std::string>& rest, Error& err);
  // Writes message and the usage to the output.
  Error report(std::string message);
  Error set_value(const std::string& name, Flag& flag, std::string_view value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  Output out_;
};

// Go's ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> parse_bool_flag(std::string_view text);
// A signed 64-bit integer in decimal, or with a base prefix 0x, 0o, 0b or a leading 0 (octal);
// an optional sign; underscores between digits. Errors "parse error" and "value out of range".
Result<std::int64_t> parse_int_flag(std::string_view text);

}  // namespace zelvan
