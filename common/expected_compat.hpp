#pragma once
// std::expected for compilers that libstdc++ 12 withholds it from: clang before 16 lacks
// conditionally trivial special members, so <expected> comes out empty there. Only the fuzz
// build (clang 14) takes this path; g++ uses the library's own type. It covers what the code
// base uses: construction from a value or std::unexpected, has_value/bool, */->, value(),
// error(), value_or, emplace, comparisons, and expected<void, E>.

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected;

template <class T>
struct __zelvan_is_unexpected : false_type {};
template <class E>
struct __zelvan_is_unexpected<unexpected<E>> : true_type {};

template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : val_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : val_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return val_; }
  constexpr E& error() & noexcept { return val_; }
  constexpr E&& error() && noexcept { return std::move(val_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) {
    return a.error() == b.error();
  }

 private:
  E val_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected()
    requires is_default_constructible_v<T>
      : v_(in_place_index<0>) {}

  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !__zelvan_is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}

  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : v_(in_place_index<1>, u.error()) {}
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : v_(in_place_index<1>, std::move(u).error()) {}

  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args)
      : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !__zelvan_is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }

  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

  constexpr void swap(expected& o) { v_.swap(o.v_); }

  template <class T2, class E2>
  friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  template <class T2>
    requires(!__zelvan_is_unexpected<T2>::value)
  friend constexpr bool operator==(const expected& a, const T2& v) {
    return a.has_value() && *a == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& a, const unexpected<E2>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected() noexcept = default;
  constexpr explicit expected(in_place_t) noexcept {}

  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : e_(in_place, std::forward<Args>(args)...) {}

  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    e_.emplace(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    e_.emplace(std::move(u).error());
    return *this;
  }
  constexpr void emplace() noexcept { e_.reset(); }

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E& error() & noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }

  constexpr void swap(expected& o) { e_.swap(o.e_); }

  template <class E2>
  friend constexpr bool operator==(const expected& a, const expected<void, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() || a.error() == b.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& a, const unexpected<E2>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  optional<E> e_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
