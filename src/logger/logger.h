#pragma once

// The process-wide leveled logger.
//
// Calls (each captures the call site for the file layout):
//   logger::Info("Detected StatusPage.io page", "url", url);   // parts
//   logger::Errorf("SetUp error: %v", err);                   // format
//   logger::Printf("%s version: %s\n", name, version);        // info
//   logger::Error(logger::Fields{{"method", "GET"}, {"error", err}},
//                 "Failed to encode healthz response");       // fields
// Parts are joined as a print without format joins its operands; a
// `Fields` argument among the parts attaches its fields to the record
// instead of becoming a part. The level test is one atomic read made before
// anything is formatted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/format.h"

namespace logger {

enum class Level : int { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// A named field's value: none, text, error, integer, boolean or a point in
// time.
using FieldValue = std::variant<std::monostate, std::string, utils::Error,
                                int64_t, bool, std::chrono::system_clock::time_point>;

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

inline Fields WithField(std::string key, FieldValue value) {
  return Fields{Field{std::move(key), std::move(value)}};
}

class FileRotator;

namespace detail {
extern std::atomic<int> g_level;

// Formats and writes one record under the logger's lock.
void Emit(Level level, const std::source_location& loc, std::string message,
          Fields fields);

template <typename T>
void AddPart(std::vector<utils::FormatArg>& parts, Fields& fields,
             const T& v) {
  if constexpr (std::is_same_v<T, Fields>) {
    fields.insert(fields.end(), v.begin(), v.end());
  } else {
    parts.emplace_back(v);
  }
}

template <typename... Args>
void LogParts(Level level, const std::source_location& loc,
              const Args&... args) {
  std::vector<utils::FormatArg> parts;
  Fields fields;
  parts.reserve(sizeof...(Args));
  (AddPart(parts, fields, args), ...);
  Emit(level, loc, utils::JoinParts(parts), std::move(fields));
}
}  // namespace detail

// True when a record of `level` would be written.
inline bool Enabled(Level level) {
  return static_cast<int>(level) <=
         detail::g_level.load(std::memory_order_relaxed);
}
void SetLevel(Level level);
Level GetLevel();

// A format text that remembers where it was written.
struct Format {
  template <typename S,
            std::enable_if_t<std::is_convertible_v<const S&, std::string_view>,
                             int> = 0>
  Format(const S& s,  // NOLINT: implicit on purpose
         std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

#define VANTEL_LOGGER_LEVEL_CALLS(Name, Lvl)                                  \
  template <typename... Args>                                                 \
  struct Name {                                                               \
    explicit Name(const Args&... args, std::source_location loc =             \
                                           std::source_location::current()) { \
      if (Enabled(Lvl)) detail::LogParts(Lvl, loc, args...);                  \
    }                                                                         \
  };                                                                          \
  template <typename... Args>                                                 \
  Name(const Args&...) -> Name<Args...>;                                      \
  template <typename... Args>                                                 \
  void Name##f(Format f, const Args&... args) {                               \
    if (Enabled(Lvl))                                                         \
      detail::Emit(Lvl, f.loc, utils::Sprintf(f.text, args...), {});          \
  }

VANTEL_LOGGER_LEVEL_CALLS(Error, Level::kError)
VANTEL_LOGGER_LEVEL_CALLS(Warn, Level::kWarning)
VANTEL_LOGGER_LEVEL_CALLS(Info, Level::kInfo)
VANTEL_LOGGER_LEVEL_CALLS(Debug, Level::kDebug)
#undef VANTEL_LOGGER_LEVEL_CALLS

// printf at level info.
template <typename... Args>
void Printf(Format f, const Args&... args) {
  if (Enabled(Level::kInfo)) detail::Emit(Level::kInfo, f.loc, utils::Sprintf(f.text, args...), {});
}

// The start-up form: standard error, level info, plain or terminal layout.
void InitDefaultLog();

// With a rotator: caller reporting on, file layout, the rotator as output.
// Then the level word (see the level rules).
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level);

// Writes the formatted text to standard output as it is, then logs it at
// info. Its records name this module's own source position.
void LogOutputText(const std::string& text);
template <typename... Args>
void LogOutput(std::string_view format, const Args&... args) {
  LogOutputText(utils::Sprintf(format, args...));
}

}  // namespace logger
