#pragma once
// Errors are values: a snake_case code (the text that travels between devices
// and is shown through "err." + code) with an optional detail for the log.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vumo {

class Error {
 public:
  explicit Error(std::string code, std::string detail = {})
      : code_(std::move(code)), detail_(std::move(detail)) {}

  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  // "code" or "code: detail"; what the log and the command line print.
  std::string text() const { return detail_.empty() ? code_ : code_ + ": " + detail_; }
  bool is(std::string_view code) const { return code_ == code; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.detail_ == b.detail_;
  }

 private:
  std::string code_;
  std::string detail_;
};

// Result<T> holds a T or an Error. Result<void> (alias Status) holds nothing or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
      Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT(implicit)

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
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vumo

// Returns early from a function returning Result/Status when expr failed.
#define VUMO_TRY_STATUS(expr)          \
  do {                                 \
    auto vumo_try_status_ = (expr);    \
    if (!vumo_try_status_.ok()) {      \
      return vumo_try_status_.error(); \
    }                                  \
  } while (0)
