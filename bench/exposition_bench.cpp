// Encoding a scrape of 10,000 series in the formats the metrics path offers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "prom/gaugevec.h"
#include "prom/gzip.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

// 10,000 component series spread over 100 pages, as a busy /metrics sees.
std::vector<prometheus::MetricFamily> TenThousandSeries() {
  prometheus::MetricFamily family;
  family.name = "statuspage_component";
  family.help = "Status of a service component";
  family.type = prometheus::MetricType::Gauge;
  for (int page = 0; page < 100; ++page) {
    for (int c = 0; c < 100; ++c) {
      prometheus::ClientMetric m;
      m.label = {{"component", "component-" + std::to_string(c)},
                 {"service", "Service " + std::to_string(page)},
                 {"status_page_url", "https://status" + std::to_string(page) + ".example.com/"}};
      m.gauge.value = (page + c) % 7;
      family.metric.push_back(std::move(m));
    }
  }
  return {family};
}

void Encode(benchmark::State& state, prom::Format format, bool gzip) {
  const auto families = TenThousandSeries();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = prom::Encode(format, families);
    if (gzip) body = *prom::Gzip(body);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Text(benchmark::State& s) { Encode(s, prom::Format::kText, false); }
void BM_TextGzip(benchmark::State& s) { Encode(s, prom::Format::kText, true); }
void BM_ProtoDelimited(benchmark::State& s) { Encode(s, prom::Format::kProtoDelimited, false); }
void BM_ProtoDelimitedGzip(benchmark::State& s) { Encode(s, prom::Format::kProtoDelimited, true); }

// Gathering: checks, merging and sorting of the same 10,000 series.
void BM_Gather(benchmark::State& state) {
  const auto families = TenThousandSeries();
  for (auto _ : state) {
    prom::Sink sink;
    sink.Write(families);
    auto gathered = sink.Finish();
    benchmark::DoNotOptimize(gathered);
  }
}

// The same series handed over, as a collector hands over a fresh snapshot of
// its families on every scrape.
void BM_GatherMoved(benchmark::State& state) {
  const auto families = TenThousandSeries();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = families;
    state.ResumeTiming();
    prom::Sink sink;
    sink.Write(std::move(copy));
    auto gathered = sink.Finish();
    benchmark::DoNotOptimize(gathered);
  }
}

// Gathering, encoding and the reply, as the metrics path does it per scrape.
void BM_ServeGathered(benchmark::State& state) {
  const auto families = TenThousandSeries();
  prom::Gathered gathered;
  {
    prom::Sink sink;
    sink.Write(families);
    gathered = sink.Finish();
  }
  for (auto _ : state) {
    auto reply = prom::ServeGathered(gathered, "", "");
    benchmark::DoNotOptimize(reply);
  }
}

// A scrape of the same 10,000 series held in a kept family, as the collector
// holds the component states: unchanged since the last scrape (the family
// and its text are reused), or with one value changed (all are rebuilt).
void ScrapeKept(benchmark::State& state, bool change) {
  prom::GaugeVec vec("statuspage_component", "Status of a service component");
  std::vector<prom::GaugeVec::Gauge*> gauges;
  const auto families = TenThousandSeries();
  for (const auto& m : families.front().metric) {
    prometheus::Labels labels;
    for (const auto& l : m.label) labels[l.name] = l.value;
    gauges.push_back(&vec.Add(labels));
    gauges.back()->Set(m.gauge.value);
  }
  double v = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (change) gauges.front()->Set(++v);
    prom::Sink sink;
    sink.Write(vec.Collect());
    auto reply = prom::ServeGathered(sink.Finish(), "", "");
    bytes = reply.BodySize();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ScrapeKeptUnchanged(benchmark::State& s) { ScrapeKept(s, false); }
void BM_ScrapeKeptChanged(benchmark::State& s) { ScrapeKept(s, true); }

BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoDelimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoDelimitedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherMoved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeGathered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeKeptUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrapeKeptChanged)->Unit(benchmark::kMillisecond);

}  // namespace
