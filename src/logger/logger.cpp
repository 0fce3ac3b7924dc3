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

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class Form { kStartup, kFile };

struct State {
  std::mutex mu;
  // Everything below is guarded by mu.
  std::shared_ptr<Writer> output;
  Form form = Form::kStartup;
  bool report_caller = false;
  // Whether the start-up form's output is a terminal; decided at the first
  // record formatted after InitDefaultLog.
  std::optional<bool> terminal;
  Clock clock;  // set only by tests; read before the lock is taken
  std::mutex clock_mu;
};

std::shared_ptr<Writer> StandardError() {
  return std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
}

// Holds the state without ever destroying it: records may still be made by
// tasks that run on, or by static objects torn down, while the process
// exits, and the log file is meant to stay open until the very end.
class StateHolder {
 public:
  StateHolder() {
    State* s = std::construct_at(reinterpret_cast<State*>(storage_));
    s->output = StandardError();
  }
  State& Get() { return *std::launder(reinterpret_cast<State*>(storage_)); }

 private:
  alignas(State) unsigned char storage_[sizeof(State)];
};

State& SharedState() {
  static StateHolder holder;
  return holder.Get();
}

std::chrono::system_clock::time_point Now(State& s) {
  {
    std::lock_guard<std::mutex> lk(s.clock_mu);
    if (s.clock) return s.clock();
  }
  return std::chrono::system_clock::now();
}

Layout LayoutLocked(State& s) {
  if (s.form == Form::kFile) return Layout::kFile;
  if (!s.terminal) {
    const int fd = s.output ? s.output->Fd() : -1;
    s.terminal = fd >= 0 && ::isatty(fd) == 1;
  }
  return *s.terminal ? Layout::kTerminal : Layout::kPlain;
}

}  // namespace

void Emit(Level level, const std::source_location& loc, std::string message,
          Fields fields) {
  State& s = SharedState();
  Record record;
  record.time = Now(s);
  record.level = level;
  record.message = std::move(message);
  record.fields = std::move(fields);

  std::lock_guard<std::mutex> lk(s.mu);
  if (s.report_caller) record.caller = Caller{loc.file_name(), loc.line()};
  const std::string line = FormatRecord(LayoutLocked(s), record);
  const WriteResult res = s.output->Write(line);
  if (!res.status.Ok()) {
    // The report bypasses the output that just failed and every layout.
    const std::string report = "Failed to write to log, " + res.status.Error().Text() + "\n";
    (void)WriteAll(STDERR_FILENO, report, "/dev/stderr");
  }
}

void SetOutputForTesting(std::shared_ptr<Writer> output) {
  State& s = SharedState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.output = output ? std::move(output) : StandardError();
}

void SetClockForTesting(Clock clock) {
  State& s = SharedState();
  std::lock_guard<std::mutex> lk(s.clock_mu);
  s.clock = std::move(clock);
}

void ResetForTesting() {
  State& s = SharedState();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.output = StandardError();
    s.form = Form::kStartup;
    s.report_caller = false;
    s.terminal.reset();
  }
  SetClockForTesting(nullptr);
  SetLevel(Level::kInfo);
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
  detail::State& s = detail::SharedState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.form = detail::Form::kStartup;
  s.terminal.reset();
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level) {
  if (rotator) {
    detail::State& s = detail::SharedState();
    std::lock_guard<std::mutex> lk(s.mu);
    s.report_caller = true;
    s.form = detail::Form::kFile;
    s.output = std::move(rotator);
  }
  const std::string word = detail::ToLower(level);
  if (word == "info") {
    SetLevel(Level::kInfo);
  } else if (word == "warn") {
    SetLevel(Level::kWarning);
  } else if (word == "debug") {
    SetLevel(Level::kDebug);
  } else {
    SetLevel(Level::kWarning);
    Warnf("unknown log level: %s, use default level: warn", word);
    Warnf("support level is [debug,info,warn]");
  }
}

}  // namespace logger
