// Result<T, E>: the value-or-error return type of every fallible core operation.
// Errors are values: nothing throws across the core's API.
#pragma once

#include <cstdlib>
#include <cstdio>
#include <utility>
#include <variant>

namespace kestrune {

// Stops the process for a broken internal invariant (never for user input).
[[noreturn]] inline void unreachable(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::abort();
}

template <typename E>
struct Err {
  // A constructor, not an aggregate: Err(error) then also compiles where parenthesized
  // aggregate initialization is missing (clang before 16, which builds bench/fuzz).
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename E2>
  Result(Err<E2> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

}  // namespace kestrune
