#pragma once

// The logger's internals shared by its source files and its tests: the
// record, the three line layouts and the hooks that let tests replace the
// output and the clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "logger/writer.h"

namespace logger::detail {

struct Caller {
  std::string file;
  uint32_t line = 0;
};

struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;  // only while caller reporting is on
};

enum class Layout { kPlain, kTerminal, kFile };

// One finished line of `record` in `layout` (times in the process's local
// zone, as the TZ variable sets it).
std::string FormatRecord(Layout layout, const Record& record);

// Level words of the plain layout ("info") and of the file layout ("INFO").
std::string_view LevelWord(Level level);
std::string_view FileLevelWord(Level level);

// A value as the plain layout writes it: unchanged when it holds only
// letters, digits and -._/@^+, otherwise quoted and escaped.
std::string PlainValue(std::string_view text);

// The time as date, "T", time of day with the significant nanoseconds, and
// "Z" or the zone's offset.
std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t);

// Count of code points, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Word lowered as the level rules lower it.
std::string ToLower(std::string_view s);

// Test hooks. The output replaces the current one as Init would (without
// touching layout or caller reporting); a clock of nullptr restores the
// system clock; ResetForTesting restores the state at process start.
void SetOutputForTesting(std::shared_ptr<Writer> output);
void SetClockForTesting(
    std::function<std::chrono::system_clock::time_point()> clock);
void ResetForTesting();

}  // namespace logger::detail
