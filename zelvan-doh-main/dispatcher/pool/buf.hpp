#pragma once
// Buf: the byte buffer that every buffer pool hands out. It owns a heap array of capacity()
// bytes and exposes its first size() bytes; moving it moves the array, nothing is copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace zelvan::dispatcher::pool {

class Buf {
 public:
  Buf() noexcept = default;
  // A new zero-filled buffer of cap bytes, all of them in use.
  explicit Buf(std::size_t cap);
  // Adopts data, an array of exactly cap bytes, with size bytes in use (size <= cap).
  Buf(std::unique_ptr<std::uint8_t[]> data, std::size_t cap, std::size_t size) noexcept
      : data_(std::move(data)), cap_(cap), size_(size) {
    if (size_ > cap_) size_above_capacity();
  }

  Buf(Buf&& other) noexcept
      : data_(std::move(other.data_)),
        cap_(std::exchange(other.cap_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Buf& operator=(Buf&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      cap_ = std::exchange(other.cap_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() = default;

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // The bytes in use.
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  std::span<std::byte> bytes() noexcept { return std::as_writable_bytes(span()); }
  std::span<const std::byte> bytes() const noexcept { return std::as_bytes(span()); }

  // Changes the bytes in use without touching their contents; n must not exceed capacity().
  void resize(std::size_t n) noexcept {
    if (n > cap_) size_above_capacity();
    size_ = n;
  }

  // Gives up the array (and makes this buffer empty): how pools take it back.
  std::unique_ptr<std::uint8_t[]> release() noexcept {
    cap_ = 0;
    size_ = 0;
    return std::move(data_);
  }

 private:
  [[noreturn]] static void size_above_capacity() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;   // length of the array behind data_
  std::size_t size_ = 0;  // bytes in use, <= cap_
};

}  // namespace zelvan::dispatcher::pool
