// The process-wide logger: its state, the record path and the set-up calls.

#include "logger/logger.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "logger/filerotator.h"
#include "logger/internal.h"
#include "logger/writer.h"

namespace logger {
namespace detail {

std::atomic<int> g_level{static_cast<int>(Level::Info)};

namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class Form { Startup, File };

struct State {
  std::mutex mu;
  // Everything below is guarded by mu.
  std::shared_ptr<Writer> output;
  Form form = Form::Startup;
  bool reportCaller = false;
  // Whether the start-up form's output is a terminal; decided at the first
  // record formatted after InitDefaultLog.
  std::optional<bool> terminal;
  Clock clock;  // set only by tests; read before the lock is taken
  std::mutex clockMu;
};

std::shared_ptr<Writer> standardError() {
  return std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
}

// Holds the state without ever destroying it: records may still be made by
// tasks that run on, or by static objects torn down, while the process
// exits, and the log file is meant to stay open until the very end.
class StateHolder {
 public:
  StateHolder() {
    State* s = std::construct_at(reinterpret_cast<State*>(storage_));
    s->output = standardError();
  }
  State& get() { return *std::launder(reinterpret_cast<State*>(storage_)); }

 private:
  alignas(State) unsigned char storage_[sizeof(State)];
};

State& state() {
  static StateHolder holder;
  return holder.get();
}

std::chrono::system_clock::time_point now(State& s) {
  {
    std::lock_guard<std::mutex> lk(s.clockMu);
    if (s.clock) return s.clock();
  }
  return std::chrono::system_clock::now();
}

Layout layoutLocked(State& s) {
  if (s.form == Form::File) return Layout::File;
  if (!s.terminal) {
    const int fd = s.output ? s.output->Fd() : -1;
    s.terminal = fd >= 0 && ::isatty(fd) == 1;
  }
  return *s.terminal ? Layout::Terminal : Layout::Plain;
}

}  // namespace

void Emit(Level level, const std::source_location& loc, std::string message,
          Fields fields) {
  State& s = state();
  Record record;
  record.time = now(s);
  record.level = level;
  record.message = std::move(message);
  record.fields = std::move(fields);

  std::lock_guard<std::mutex> lk(s.mu);
  if (s.reportCaller) record.caller = Caller{loc.file_name(), loc.line()};
  const std::string line = FormatRecord(layoutLocked(s), record);
  const WriteResult res = s.output->Write(line);
  if (!res.status.Ok()) {
    // The report bypasses the output that just failed and every layout.
    const std::string report = "Failed to write to log, " + res.status.Error().Text() + "\n";
    (void)WriteAll(STDERR_FILENO, report, "/dev/stderr");
  }
}

void SetOutputForTesting(std::shared_ptr<Writer> output) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.output = output ? std::move(output) : standardError();
}

void SetClockForTesting(Clock clock) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.clockMu);
  s.clock = std::move(clock);
}

void ResetForTesting() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.output = standardError();
    s.form = Form::Startup;
    s.reportCaller = false;
    s.terminal.reset();
  }
  SetClockForTesting(nullptr);
  SetLevel(Level::Info);
}

}  // namespace detail

void SetLevel(Level level) {
  detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() {
  return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed));
}

void InitDefaultLog() {
  Init(nullptr, "info");
  detail::State& s = detail::state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.form = detail::Form::Startup;
  s.terminal.reset();
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level) {
  if (rotator) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.reportCaller = true;
    s.form = detail::Form::File;
    s.output = std::move(rotator);
  }
  const std::string word = detail::ToLower(level);
  if (word == "info") {
    SetLevel(Level::Info);
  } else if (word == "warn") {
    SetLevel(Level::Warning);
  } else if (word == "debug") {
    SetLevel(Level::Debug);
  } else {
    SetLevel(Level::Warning);
    Warnf("unknown log level: %s, use default level: warn", word);
    Warnf("support level is [debug,info,warn]");
  }
}

}  // namespace logger
