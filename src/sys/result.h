// Errors as values: a Result holds either a value or an error, never both.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <variant>

namespace kelvo {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Err<E> err) : err_(std::move(err.error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(!ok());
    return err_;
  }
  const E& error() const& {
    assert(!ok());
    return err_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(err_);
  }

 private:
  E err_{};
  bool has_err_ = false;
};

// Passes a failed result's error up to the caller, whatever value type either side holds:
//   if (!loaded) return forward_error(std::move(loaded));
template <typename T, typename E>
Err<E> forward_error(Result<T, E>&& failed) {
  return Err<E>{std::move(failed).error()};
}

// Drops the outcome of a call whose failure changes nothing that follows: a Result, or the
// return value of a system call. `why` says at the call why that is so; every failure the
// code lets pass is found by searching for this one name.
//   ignore_failure(remove_file(made->path), "a file nobody holds is what a sweep removes");
//   ignore_failure(::close(fd), "nothing was read through it");
template <typename R, size_t N>
constexpr void ignore_failure(R&& /*outcome*/, const char (&/*why*/)[N]) {
  static_assert(N > 1, "say why the failure does not matter");
}

}  // namespace kelvo
