/*
 * Tests the text exposition output: FormatValue's number spelling, AppendText for a single family,
 * and EncodeText and Encode for a whole gathered list. Families come from the promtest helpers or
 * from a prometheus-cpp registry, pass through a Sink via GatherOf so they are checked and sorted,
 * and are then encoded. The expected output is compared byte for byte, including escaping,
 * histogram bucket expansion with an added +Inf bucket, and summary quantile lines. The last test
 * feeds output shaped like the program's own to promtool check metrics, when it is installed.
 */
#include "prom/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "families.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using prometheus::MetricType;
using namespace promtest;

// A double and the exact text FormatValue must produce for it.
struct ValueCase {
  double in;
  const char* want;
};

// Integers print without a decimal point up to 999999, and exponent form starts at 1e6 with a sign
// and at least two exponent digits. Small values switch to exponent form below 0.0001. Negative
// zero prints as "0". NaN and the infinities use the exposition spellings. Otherwise the shortest
// digits that read back exactly are used, as 0.1 + 0.2 shows.
TEST(FormatValueTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // The literal 9007199254740993.0 cannot be held exactly in a double and rounds to 2^53 =
  // 9007199254740992, which is why its expected text ends in 992.
  const ValueCase cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.005, "0.005"},
      {0.01, "0.01"},
      {0.025, "0.025"},
      {0.25, "0.25"},
      {2.5, "2.5"},
      {10, "10"},
      {576, "576"},
      {1024, "1024"},
      {102400, "102400"},
      {512000, "512000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1048576, "1.048576e+06"},
      {2621440, "2.62144e+06"},
      {10485760, "1.048576e+07"},
      {-2621440, "-2.62144e+06"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {-0.5, "-0.5"},
      {123456.7, "123456.7"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prom::FormatValue(c.in), c.want) << "value " << c.want;
  }
}

TEST(FormatValueTest, ReadsBackToTheSameDouble) {
  // Shortest digits must still be enough digits.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e7, 123456.789e-9, 6.02214076e23,
                   -4.9e-7, 0.3, 299792.458}) {
    std::string s = prom::FormatValue(v);
    // strtod on the formatted text must recover the identical double, so shortening never drops a
    // needed digit.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

// Unlike the helper in registry_test.cpp, this one passes the whole vector in a single Write call.
prom::Gathered GatherOf(std::vector<prometheus::MetricFamily> families) {
  prom::Sink sink;
  sink.Write(families);
  return sink.Finish();
}

// Families built by prometheus-cpp pass through a Sink and Encode, and the text is compared to the
// exact expected bytes.
TEST(TextFormatTest, SmallRegistryByteForByte) {
  prometheus::Registry reg;
  auto& counter = prometheus::BuildCounter()
                      .Name("demo_requests_total")
                      .Help("How many requests.")
                      .Register(reg);
  counter.Add({}).Increment(42);

  auto& gauge =
      prometheus::BuildGauge()
          .Name("demo_component")
          .Help("Status with a \\ backslash,\na newline and \"quotes\".")
          .Register(reg);
  // Labels are given service first; the expected text puts component first because labels are
  // sorted by name.
  gauge.Add({{"service", "svc"}, {"component", "back\\slash \"q\"\nnl"}})
      .Set(3);
  gauge.Add({{"service", ""}, {"component", "a"}}).Set(0.005);

  auto& hist = prometheus::BuildHistogram()
                   .Name("demo_size_bytes")
                   .Help("Sizes.")
                   .Register(reg);
  // The observations 576, 300000 and 2000000 give cumulative bucket counts of 1, 2, 2 and, at
  // +Inf, 3.
  auto& h = hist.Add({{"code", "200"}}, prometheus::Histogram::BucketBoundaries{
                                            1024, 512000, 1048576});
  h.Observe(576);
  h.Observe(300000);
  h.Observe(2000000);

  // reg.Collect() output goes through the Sink, so it is checked and sorted before encoding.
  prom::Gathered g = GatherOf(reg.Collect());
  ASSERT_TRUE(g.status.Ok());

  // Help text escapes backslash and newline but leaves quotes as they are, while label values
  // escape all three. The le bound 1048576 is spelled by FormatValue as 1.048576e+06, and the sum
  // 576 + 300000 + 2000000 = 2300576 appears as 2.300576e+06.
  const std::string want =
      "# HELP demo_component Status with a \\\\ backslash,\\na newline and "
      "\"quotes\".\n"
      "# TYPE demo_component gauge\n"
      "demo_component{component=\"a\",service=\"\"} 0.005\n"
      "demo_component{component=\"back\\\\slash "
      "\\\"q\\\"\\nnl\",service=\"svc\"} "
      "3\n"
      "# HELP demo_requests_total How many requests.\n"
      "# TYPE demo_requests_total counter\n"
      "demo_requests_total 42\n"
      "# HELP demo_size_bytes Sizes.\n"
      "# TYPE demo_size_bytes histogram\n"
      "demo_size_bytes_bucket{code=\"200\",le=\"1024\"} 1\n"
      "demo_size_bytes_bucket{code=\"200\",le=\"512000\"} 2\n"
      "demo_size_bytes_bucket{code=\"200\",le=\"1.048576e+06\"} 2\n"
      "demo_size_bytes_bucket{code=\"200\",le=\"+Inf\"} 3\n"
      "demo_size_bytes_sum{code=\"200\"} 2.300576e+06\n"
      "demo_size_bytes_count{code=\"200\"} 3\n";
  EXPECT_EQ(prom::Encode(prom::Format::kText, g.families), want);
}

// The given buckets stop at 1. AppendText adds a +Inf bucket whose count is the sample count, 7,
// not the last bucket's 4.
TEST(TextFormatTest, HistogramWithoutInfBucketGetsOne) {
  auto f = Family("h", "H.", MetricType::Histogram,
                  {HistogramSeries({}, {{0.5, 1}, {1, 4}}, 7, 12.25)});
  std::string out;
  prom::AppendText(out, f);
  EXPECT_EQ(out,
            "# HELP h H.\n# TYPE h histogram\n"
            "h_bucket{le=\"0.5\"} 1\n"
            "h_bucket{le=\"1\"} 4\n"
            "h_bucket{le=\"+Inf\"} 7\n"
            "h_sum 12.25\n"
            "h_count 7\n");
}

TEST(TextFormatTest, EscapesAreFoundAtEveryOffset) {
  // Label values and help texts are passed over a word at a time where they
  // need no escape; each character that does is found wherever it sits.
  const std::vector<std::pair<std::string, std::string>> label_escapes = {
      {"\\", "\\\\"}, {"\"", "\\\""}, {"\n", "\\n"}};
  for (const auto& [raw, escaped] : label_escapes) {
    // Two copies of the character needing an escape are written, with 0 to 19 plain characters
    // before the first and 0, 1, 7, 8 or 9 between them, so each escape lands at many different
    // offsets within the value.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string value = std::string(before, 'a') + raw + std::string(after, 'b') + raw;
        auto f = Family("g", "G.", MetricType::Gauge, {GaugeSeries({{"l", value}}, 1)});
        std::string out;
        prom::AppendText(out, f);
        const std::string want = "g{l=\"" + std::string(before, 'a') + escaped +
                                 std::string(after, 'b') + escaped + "\"} 1\n";
        EXPECT_THAT(out, HasSubstr(want)) << before << "/" << after;
      }
    }
  }
  // In help texts quotes stay as they are.
  const std::string help = std::string(13, 'h') + "\"x\\y\n" + std::string(9, 'z');
  auto f = Family("g", help, MetricType::Gauge, {GaugeSeries({}, 1)});
  std::string out;
  prom::AppendText(out, f);
  EXPECT_THAT(out, HasSubstr("# HELP g " + std::string(13, 'h') + "\"x\\\\y\\n" +
                             std::string(9, 'z') + "\n"));
}

TEST(TextFormatTest, SeriesOfOneHistogramWithDifferentBounds) {
  // Bounds are formatted once for series that share them; a series with
  // bounds of its own gets its own.
  auto f = Family("h", "H.", MetricType::Histogram,
                  {HistogramSeries({{"s", "a"}}, {{0.005, 1}, {1, 2}}, 2, 1),
                   HistogramSeries({{"s", "b"}}, {{0.005, 0}, {2.5, 1}, {1e6, 3}}, 3, 2),
                   HistogramSeries({{"s", "c"}}, {{0.25, 4}}, 4, 3)});
  std::string out;
  prom::AppendText(out, f);
  for (const char* line : {
           "h_bucket{s=\"a\",le=\"0.005\"} 1\n", "h_bucket{s=\"a\",le=\"1\"} 2\n",
           "h_bucket{s=\"a\",le=\"+Inf\"} 2\n", "h_bucket{s=\"b\",le=\"0.005\"} 0\n",
           "h_bucket{s=\"b\",le=\"2.5\"} 1\n", "h_bucket{s=\"b\",le=\"1e+06\"} 3\n",
           "h_bucket{s=\"b\",le=\"+Inf\"} 3\n", "h_bucket{s=\"c\",le=\"0.25\"} 4\n",
           "h_bucket{s=\"c\",le=\"+Inf\"} 4\n"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // Series c has no 2.5 bound of its own and must not take series b's bounds.
  EXPECT_THAT(out, Not(HasSubstr("s=\"c\",le=\"2.5\"")));
}

TEST(TextFormatTest, SummaryAndUntyped) {
  std::vector<prometheus::MetricFamily> fams = {
      Family("rpc_seconds", "RPC latency.", MetricType::Summary,
             {SummarySeries({{"job", "x"}}, {{0.5, 0.05}, {0.99, 1.5}}, 2000000,
                            1e-5)}),
      Family("thing", "", MetricType::Untyped, {UntypedSeries({}, -7)}),
  };
  // A summary writes one line per quantile with a quantile label, then _sum and _count; the count
  // 2000000 prints as 2e+06. An empty help still writes "# HELP thing " with its trailing space.
  EXPECT_EQ(prom::EncodeText(fams),
            "# HELP rpc_seconds RPC latency.\n"
            "# TYPE rpc_seconds summary\n"
            "rpc_seconds{job=\"x\",quantile=\"0.5\"} 0.05\n"
            "rpc_seconds{job=\"x\",quantile=\"0.99\"} 1.5\n"
            "rpc_seconds_sum{job=\"x\"} 1e-05\n"
            "rpc_seconds_count{job=\"x\"} 2e+06\n"
            "# HELP thing \n"
            "# TYPE thing untyped\n"
            "thing -7\n");
}

TEST(TextFormatTest, TimestampsAreNeverWritten) {
  auto m = GaugeSeries({{"a", "b"}}, 2);
  // A timestamp is set on the series, yet the expected line ends at the value.
  m.timestamp_ms = 1700000000000;
  std::string out;
  prom::AppendText(out, Family("g", "G.", MetricType::Gauge, {m}));
  EXPECT_EQ(out, "# HELP g G.\n# TYPE g gauge\ng{a=\"b\"} 2\n");
}

// The families this program exposes, shaped as its collector builds them.
std::vector<prometheus::MetricFamily> ProgramLikeFamilies() {
  prometheus::Registry reg;
  auto& comp = prometheus::BuildGauge()
                   .Name("statuspage_component")
                   .Help(
                       "Status of a service component. 0 - Unknown, 1 - "
                       "Operational, 2 - Planned Maintenance, 3 - Degraded "
                       "Performance, 4 - Partial Outage, 5 - Major Outage, 6 "
                       "- Security Issue")
                   .Register(reg);
  // The component value contains quotes and a backslash, so promtool also sees escaped label
  // values.
  comp.Add({{"service", "Example"},
            {"status_page_url", "https://status.example.com"},
            {"component", "API \"v2\"\\edge"}})
      .Set(1);
  comp.Add({{"service", "unknown"},
            {"status_page_url", "https://x.example"},
            {"component", "unknown"}})
      .Set(0);
  // The counter is never incremented; its series is still exposed, at zero.
  prometheus::BuildCounter()
      .Name("statuspage_json_parse_failures_total")
      .Help("Number of errors while parsing JSON.")
      .Register(reg)
      .Add({});
  auto& dur = prometheus::BuildHistogram()
                  .Name("vantel_request_duration_seconds")
                  .Help("The HTTP request latencies in seconds.")
                  .Register(reg);
  // Labels are given out of name order; the Sink sorts them before encoding.
  dur.Add({{"code", "200"},
           {"method", "GET"},
           {"url", "/probe"},
           {"host", ":0"}},
          prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25, 0.5, 1, 2.5, 5, 10})
      .Observe(0.042);
  auto& size = prometheus::BuildHistogram()
                   .Name("vantel_response_size_bytes")
                   .Help("The HTTP response sizes in bytes.")
                   .Register(reg);
  size.Add({{"code", "200"},
            {"method", "HEAD"},
            {"url", "/probe"},
            {"host", ":0"}},
           prometheus::Histogram::BucketBoundaries{1024, 2048, 5120, 10240,
                                                   102400, 512000, 1048576,
                                                   2621440, 5242880, 10485760})
      .Observe(0);
  return reg.Collect();
}

TEST(TextFormatTest, PromtoolAcceptsTheExposition) {
  const char* promtool = "/usr/bin/promtool";
  // The test is skipped unless promtool is executable at this fixed path.
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";

  // The build-info family is built by hand as a MetricFamily rather than through a prometheus-cpp
  // builder.
  prometheus::MetricFamily info;
  info.name = "vantel_build_info";
  info.help = "Build information about the main module: its path, version and checksum.";
  info.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric one;
  one.label = {{"checksum", ""}, {"path", "vantel"}, {"version", "(devel)"}};
  one.gauge.value = 1;
  info.metric.push_back(one);
  prom::Gathered g = GatherOf(ProgramLikeFamilies());
  ASSERT_TRUE(g.status.Ok());
  prom::Gathered build = GatherOf({info});
  ASSERT_TRUE(build.status.Ok());
  // The two results are encoded separately and joined, so the build-info family comes first in the
  // text instead of being sorted among the others.
  std::string text = prom::Encode(prom::Format::kText, build.families) +
                     prom::Encode(prom::Format::kText, g.families);

  auto dir = std::filesystem::temp_directory_path();
  // The process id in the file names keeps test processes running side by side from sharing files.
  auto in = dir / ("vantel_prom_test_" + std::to_string(getpid()) + ".prom");
  auto out = dir / ("vantel_prom_test_" + std::to_string(getpid()) + ".out");
  {
    std::ofstream f(in, std::ios::binary);
    f << text;
  }
  // promtool reads the exposition from standard input; its standard output and error both go to
  // the out file for the failure message.
  std::string cmd = std::string(promtool) + " check metrics < " + in.string() +
                    " > " + out.string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  // Both files are removed before the assertions, so a failing ASSERT does not leave them behind.
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  // std::system returns a wait status; WIFEXITED must hold before WEXITSTATUS gives a meaningful
  // exit code.
  ASSERT_TRUE(WIFEXITED(rc));
  // On failure, the message shows what promtool printed followed by the full input it was given.
  EXPECT_EQ(WEXITSTATUS(rc), 0) << said.str() << "\n--- input ---\n" << text;
}

}  // namespace
