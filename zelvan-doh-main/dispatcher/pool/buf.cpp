#include "zelvan-doh-main/dispatcher/pool/buf.hpp"

#include <utility>

#include "zelvan-doh-main/dispatcher/pool/fatal.hpp"

namespace zelvan::dispatcher::pool {

Buf::Buf(std::size_t cap) : data_(new std::uint8_t[cap]()), cap_(cap), size_(cap) {}

Buf::Buf(std::unique_ptr<std::uint8_t[]> data, std::size_t cap, std::size_t size) noexcept
    : data_(std::move(data)), cap_(cap), size_(size) {
  if (size_ > cap_) fatal("buf: size above capacity");
}

Buf::Buf(Buf&& other) noexcept
    : data_(std::move(other.data_)),
      cap_(std::exchange(other.cap_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Buf& Buf::operator=(Buf&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    cap_ = std::exchange(other.cap_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Buf::resize(std::size_t n) noexcept {
  if (n > cap_) fatal("buf: size above capacity");
  size_ = n;
}

std::unique_ptr<std::uint8_t[]> Buf::release() noexcept {
  cap_ = 0;
  size_ = 0;
  return std::move(data_);
}

}  // namespace zelvan::dispatcher::pool
