#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

// What a caller may branch on. Most errors are only ever logged, and are
// kOther; a kind exists where some caller treats that failure differently.
enum class ErrorKind {
  kOther,
  // A document arrived and could not be read (JSON, HTML).
  kParse,
  // An HTTP exchange failed in a way another attempt may not repeat: no
  // response, or a broken one (a refused or reset connection, name
  // resolution, TLS, the time limit of an attempt, a body cut short).
  kTransient,
};

// An error is a value: a message, optionally wrapping the error that caused
// it. Text() is what callers print; it already contains the cause's text
// where the message was built with it, while the cause itself is kept so
// that Is() still sees the kind of a wrapped failure.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<Error>(std::move(cause))) {}
  // A failure of its own kind that still names, and keeps, its cause.
  Error(std::string message, ErrorKind kind, Error cause)
      : message_(std::move(message)),
        kind_(kind),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& Text() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // True when this error or one it wraps is of `kind`.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  bool operator==(const Error& other) const {
    return message_ == other.message_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// The outcome of an operation that yields no value: success, or an error.
// It reads like Result: Ok(), and the test of the value itself, are true on
// success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(utils::Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool Ok() const { return !error_.has_value(); }
  explicit operator bool() const { return Ok(); }
  // Only valid when !Ok().
  const utils::Error& Error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<utils::Error> error_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(utils::Error err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() { return std::get<0>(v_); }
  const T& Value() const { return std::get<0>(v_); }
  T& operator*() { return Value(); }
  const T& operator*() const { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  const utils::Error& Error() const { return std::get<1>(v_); }

 private:
  std::variant<T, utils::Error> v_;
};

}  // namespace utils
