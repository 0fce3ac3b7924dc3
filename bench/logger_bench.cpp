// Formatting one log record in each of the three line layouts, with and
// without named fields; and the cost of a record below the level, which the
// hot paths pay for every debug line they carry.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "logger/internal.h"
#include "logger/logger.h"
#include "utils/error.h"

namespace {

using logger::detail::Layout;

logger::detail::Record RecordWithFields() {
  logger::detail::Record r;
  r.level = logger::Level::kError;
  r.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1709288100123456789));
  r.message = "Error fetching status page";
  r.fields = {{"url", std::string("https://status.acme.test/api/v2/components.json")},
              {"error", utils::Error("Get \"https://status.acme.test/\": connection refused")},
              {"attempt", int64_t{4}},
              {"retry", false}};
  r.caller = logger::detail::Caller{"metrics/atlassian.cpp", 412};
  return r;
}

logger::detail::Record RecordPlain() {
  logger::detail::Record r;
  r.level = logger::Level::kInfo;
  r.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1709288100123456789));
  r.message = "Fetched StatusPage.io page url https://status.acme.test duration 12.5ms";
  return r;
}

void Format(benchmark::State& state, Layout layout, const logger::detail::Record& record) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = logger::detail::FormatRecord(layout, record);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}

void BM_FormatPlain(benchmark::State& s) { Format(s, Layout::kPlain, RecordPlain()); }
void BM_FormatPlainFields(benchmark::State& s) { Format(s, Layout::kPlain, RecordWithFields()); }
void BM_FormatTerminal(benchmark::State& s) { Format(s, Layout::kTerminal, RecordPlain()); }
void BM_FormatTerminalFields(benchmark::State& s) {
  Format(s, Layout::kTerminal, RecordWithFields());
}
void BM_FormatFile(benchmark::State& s) { Format(s, Layout::kFile, RecordPlain()); }
void BM_FormatFileFields(benchmark::State& s) { Format(s, Layout::kFile, RecordWithFields()); }

BENCHMARK(BM_FormatPlain);
BENCHMARK(BM_FormatPlainFields);
BENCHMARK(BM_FormatTerminal);
BENCHMARK(BM_FormatTerminalFields);
BENCHMARK(BM_FormatFile);
BENCHMARK(BM_FormatFileFields);

// A debug record while the level is info: only the level test runs.
void BM_DroppedDebugRecord(benchmark::State& state) {
  const logger::Level before = logger::GetLevel();
  logger::SetLevel(logger::Level::kInfo);
  const std::string url = "https://status.acme.test";
  for (auto _ : state) {
    logger::Debug("Connection error checking if page is Status.io page", "url", url);
  }
  logger::SetLevel(before);
}
BENCHMARK(BM_DroppedDebugRecord);

}  // namespace
