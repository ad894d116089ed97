#pragma once
// Errors are values: an Error carries a message and, optionally, the error it wraps.
// A default-constructed Error is "no error". Sentinels are ordinary Errors kept in a
// namespace-scope constant; is() recognises them by identity anywhere in a cause chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/expected_compat.hpp"  // clang 14 (the fuzz build) gets no std::expected

namespace zelvan {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // New error with a formatted message and no cause (the %v of the log texts).
  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The %w of the texts: the message is formatted (it normally contains cause's message)
  // and cause stays attached, so that is() still finds it.
  template <typename... Args>
  static Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), cause);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(node_); }
  bool ok() const noexcept { return !node_; }

  // "<nil>" for no error, as the texts print it.
  std::string_view message() const noexcept;
  Error cause() const;

  // Same value (identity), not same text.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }
  friend bool is(const Error& err, const Error& target) noexcept;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or target is somewhere in err's chain of causes.
bool is(const Error& err, const Error& target) noexcept;

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::format(f, std::forward<Args>(args)...));
}

}  // namespace zelvan

template <>
struct fmt::formatter<zelvan::Error> : fmt::formatter<std::string_view> {
  auto format(const zelvan::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
