#pragma once

// printf-style formatting with the verbs the log messages and error texts of
// this program use: %s and %v (a value's text), %d (decimal integer), %q (a
// double-quoted text with backslash escapes), %w (a wrapped error's text) and
// %%. Arguments carry their own kind, so a wrong verb never reads garbage.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.h"
#include "utils/quote.h"  // %q writes Quote's default form

namespace utils {

class FormatArg {
 public:
  enum class Kind { kText, kError, kInt, kUint, kFloat, kBool, kDuration, kTime };

  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const Error& e) : kind_(Kind::kError), text_(e.Text()) {}
  FormatArg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  FormatArg(double d) : kind_(Kind::kFloat), d_(d) {}
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(std::chrono::system_clock::time_point t)
      : kind_(Kind::kTime),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

  Kind ArgKind() const { return kind_; }
  // Text as a print without format writes the value.
  std::string Text() const;
  bool IsText() const { return kind_ == Kind::kText; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;

  friend std::string FormatV(std::string_view, const std::vector<FormatArg>&);
};

// Formats `format` with `args` (see the verbs above).
std::string FormatV(std::string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatV(format, std::vector<FormatArg>{FormatArg(args)...});
}

// Joins values as a print without format does: a single space only between
// two adjacent values neither of which is a text.
std::string JoinParts(const std::vector<FormatArg>& parts);

template <typename... Args>
std::string Sprint(const Args&... args) {
  return JoinParts(std::vector<FormatArg>{FormatArg(args)...});
}

// Which argument the first %w of `format` formats (counting from 0), or
// npos when it has none. Only the format decides it: every verb but %%
// takes the next argument.
size_t WrappedArgIndex(std::string_view format);

namespace detail {
inline const Error* AsError(const Error& e) { return &e; }
template <typename T>
const Error* AsError(const T&) {
  return nullptr;
}
}  // namespace detail

// Error built from a format; %w keeps the wrapped error as the cause, so
// that Is() sees the kind of the error it wraps. An argument of %w that is
// not an error is formatted as %v would, and wraps nothing.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  [[maybe_unused]] const size_t wrapped = WrappedArgIndex(format);
  const Error* cause = nullptr;
  [[maybe_unused]] size_t i = 0;
  ((cause = i++ == wrapped ? detail::AsError(args) : cause), ...);
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace utils
