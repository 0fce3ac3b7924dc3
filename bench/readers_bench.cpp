// Reading status pages: the Atlassian components document (JSON) and the
// Status.io front page (HTML), at the sizes real pages come in and at the
// largest a page may be.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "html/shape.h"
#include "metrics/atlassian.h"
#include "metrics/statusio.h"

namespace {

// Components take their state from this table by index, so component i gets kStates[i % 5]; with
// 200 components each of the five states appears 40 times.
const char* const kStates[] = {"operational", "degraded_performance", "partial_outage",
                               "major_outage", "under_maintenance"};

// A components document shaped like the engine's own: every member the
// engine sends, most of them ignored by the reader.
std::string AtlassianDocument(int components) {
  // The document opens with a page object and the start of the components array; the loop fills
  // the array, and the status object is appended after it.
  std::string doc =
      "{\"page\":{\"id\":\"k2h4x9v0qz1r\",\"name\":\"Acme Cloud\","
      "\"url\":\"https://status.acme.test\",\"time_zone\":\"Etc/UTC\","
      "\"updated_at\":\"2024-03-01T10:15:00.000Z\"},\"components\":[";
  for (int i = 0; i < components; ++i) {
    // A comma goes before every element but the first, so zero components leave an empty array and
    // the document still parses as JSON.
    if (i > 0) doc += ',';
    const std::string n = std::to_string(i);
    // The index n is repeated in id, name, position and description, so the document grows about
    // linearly with the component count.
    doc += "{\"id\":\"c" + n + "\",\"name\":\"Component " + n + "\",\"status\":\"" +
           kStates[i % 5] +
           "\",\"created_at\":\"2019-01-01T00:00:00.000Z\","
           "\"updated_at\":\"2024-03-01T10:15:00.000Z\",\"position\":" +
           n +
           ",\"description\":\"Serves the public API of region " + n +
           "\",\"showcase\":true,\"start_date\":null,\"group_id\":null,"
           "\"page_id\":\"k2h4x9v0qz1r\",\"group\":false,"
           "\"only_show_if_degraded\":false}";
  }
  doc += "],\"status\":{\"indicator\":\"minor\",\"description\":\"Partially Degraded Service\"}}";
  return doc;
}

void BM_AtlassianDecode(benchmark::State& state) {
  // state.range(0) is the component count taken from the Arg list below: 10, 200 or 5000.
  const std::string doc = AtlassianDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh output record per iteration, so each decode starts from an empty record and no
    // capacity carries over between iterations.
    metrics::AtlassianDocument out;
    auto status = metrics::DecodeAtlassianDocument(doc, out);
    // A failed decode marks the run as errored, so no timings are reported for a document that was
    // not read.
    if (!status.Ok()) state.SkipWithError(status.Error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Bytes processed is iterations times document size, so the report also gives throughput in
  // bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_AtlassianDecode)->Arg(10)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

std::string ReadFixture(const std::string& name) {
  // The directory comes from a compile-time macro; a missing or unreadable file leaves the stream
  // failed and the returned string empty.
  std::ifstream in(std::string(VANTEL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A front page with `components` components in groups of 20, each with the
// markup a Status.io page wraps around it.
std::string StatusIOPage(int components) {
  // The head holds a script whose string literal contains component markup, so that markup is in
  // the page's bytes without being an element.
  std::string page =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Acme Cloud Status</title><link rel=\"stylesheet\" href=\"/a.css\">"
      "<script>var x = \"<div class=\\\"component\\\">\";</script></head><body>"
      "<div id=\"header\"><a href=\"/\"><img src=\"/logo.png\" alt=\"Acme\"></a></div>"
      "<div id=\"statusbar\"><span id=\"statusbar_text\">All Systems Operational</span></div>"
      "<div class=\"container\">";
  const char* const states[] = {"Operational", "Degraded Performance",
                                "Partial Service Disruption", "Planned Maintenance"};
  for (int i = 0; i < components; ++i) {
    // Every 20th component opens a new group, closing the previous one first; with 45 components,
    // groups open at 0, 20 and 40, and the last one is closed after the loop.
    if (i % 20 == 0) {
      if (i > 0) page += "</div>";
      page += "<div class=\"component_group\"><p class=\"group_name\">Group " +
              std::to_string(i / 20);
    }
    // States cycle through four texts by i % 4; the name span's text has newlines and indentation
    // around the name.
    page += "\n  <div class=\"component\" data-id=\"c" + std::to_string(i) +
            "\">\n    <span class=\"component_name\">\n      Component " + std::to_string(i) +
            "\n    </span>\n    <span class=\"tooltip\"><i class=\"fa fa-question\"></i>"
            "</span>\n    <span class=\"component-status\">" +
            states[i % 4] + "</span>\n  </div>";
  }
  // Closes the last open group; with zero components no group was opened, so nothing is closed.
  if (components > 0) page += "</div>";
  page += "</div><div id=\"footer\">Powered by Status.io</div></body></html>";
  return page;
}

void ReadStatusIO(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    auto read = metrics::ReadStatusIOPage(page);
    // A failed read marks the run as errored, as in the decode benchmark.
    if (!read) state.SkipWithError(read.Error().Text().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

void BM_StatusIOReadFixture(benchmark::State& state) {
  // An empty string means the fixture was missing or empty; either way the benchmark ends with an
  // error before any timed iteration.
  const std::string page = ReadFixture("statusio/page.html");
  if (page.empty()) {
    state.SkipWithError("fixture statusio/page.html not found");
    return;
  }
  ReadStatusIO(state, page);
}
BENCHMARK(BM_StatusIOReadFixture)->Unit(benchmark::kMicrosecond);

void BM_StatusIOReadGenerated(benchmark::State& state) {
  // The page is built before ReadStatusIO runs its timed loop, so only reading is measured, at 200
  // and 2000 components.
  ReadStatusIO(state, StatusIOPage(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_StatusIOReadGenerated)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The cost measure the reader runs before it parses.
void BM_StatusIOMeasureShape(benchmark::State& state) {
  // The same 2000-component page as the larger generated read, so this time can be set against
  // that read's time.
  const std::string page = StatusIOPage(2000);
  for (auto _ : state) {
    auto shape = html::MeasureShape(page);
    benchmark::DoNotOptimize(shape);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_StatusIOMeasureShape)->Unit(benchmark::kMicrosecond);

}  // namespace
