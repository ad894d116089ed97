#include "common/error.hpp"

namespace zelvan {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)})) {}

std::string_view Error::message() const noexcept {
  return node_ ? std::string_view(node_->message) : std::string_view("<nil>");
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool is(const Error& err, const Error& target) noexcept {
  if (!target) return !err;
  for (auto* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace zelvan
