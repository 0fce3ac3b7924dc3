// The request metrics as a scrape reads them: which bucket a value lands in,
// what a failed detection adds, and the counts under concurrent requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "prom/text.h"

namespace metrics::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only the status, the body and the total time are set; the body is body_bytes copies of 'x', so
// the response size a test expects is exactly body_bytes.
httpclient::Response Answer(int status, std::size_t body_bytes, std::chrono::nanoseconds took) {
  httpclient::Response r;
  r.status = status;
  r.body.assign(body_bytes, 'x');
  r.timing.total = took;
  return r;
}

// Renders every gathered family in the text format into one string, so tests can look for whole
// exposition lines as substrings.
std::string Text(const RequestMetrics& requests) {
  std::string out;
  for (const auto& f : GatherRequests(requests).families) prom::AppendText(out, *f);
  return out;
}

TEST(RequestMetrics, ValuesOnABoundCountInThatBucket) {
  RequestMetrics requests("exporter:9100");
  httpclient::Request get;
  // 10 ms exactly, then just above; a body of exactly 1 KiB, then one byte more.
  requests.Observe(get, Answer(200, 1024, std::chrono::milliseconds(10)));
  // 10001 µs is 10.001 ms, just past the 0.01 s bound, so it lands in le="0.025", while the first
  // answer at exactly 10 ms lands in le="0.01": a value equal to a bound counts in that bucket.
  // The same holds for sizes: 1024 counts in le="1024", 1025 in le="2048", and their sum is 2049.
  requests.Observe(get, Answer(200, 1025, std::chrono::microseconds(10001)));
  httpclient::Request head;
  head.method = httpclient::Method::kHead;
  // 11 s is past the last duration bound of 10, so this answer shows up only in +Inf, with a sum
  // of 11.
  requests.Observe(head, Answer(404, 0, std::chrono::seconds(11)));
  const std::string text = Text(requests);

  // Neither request sets a URL, yet both label sets carry url="/probe".
  const std::string ok = R"(code="200",host="exporter:9100",method="GET",url="/probe")";
  const std::string missing = R"(code="404",host="exporter:9100",method="HEAD",url="/probe")";
  for (const std::string& line : std::vector<std::string>{
           "vantel_requests_total{" + ok + "} 2",
           "vantel_request_duration_seconds_bucket{" + ok + ",le=\"0.005\"} 0",
           "vantel_request_duration_seconds_bucket{" + ok + ",le=\"0.01\"} 1",
           "vantel_request_duration_seconds_bucket{" + ok + ",le=\"0.025\"} 2",
           "vantel_request_duration_seconds_bucket{" + ok + ",le=\"+Inf\"} 2",
           "vantel_request_duration_seconds_count{" + ok + "} 2",
           "vantel_response_size_bytes_bucket{" + ok + ",le=\"1024\"} 1",
           "vantel_response_size_bytes_bucket{" + ok + ",le=\"2048\"} 2",
           "vantel_response_size_bytes_sum{" + ok + "} 2049",
           // A request without a body counts as 576 bytes.
           "vantel_request_size_bytes_bucket{" + ok + ",le=\"1024\"} 2",
           "vantel_request_size_bytes_sum{" + ok + "} 1152",
           // Past the last bound: only in +Inf.
           "vantel_request_duration_seconds_bucket{" + missing + ",le=\"10\"} 0",
           "vantel_request_duration_seconds_bucket{" + missing + ",le=\"+Inf\"} 1",
           "vantel_requests_total{" + missing + "} 1",
           "vantel_request_duration_seconds_sum{" + missing + "} 11",
       }) {
    // The trailing newline makes each expected value match whole, so "} 2" cannot match a line
    // ending in "} 20".
    EXPECT_THAT(text, HasSubstr(line + "\n")) << text;
  }
  EXPECT_THAT(text, HasSubstr("# HELP vantel_requests_total How many HTTP requests processed, "
                              "partitioned by status code and HTTP method.\n"));
  EXPECT_THAT(text, HasSubstr("# HELP vantel_request_duration_seconds The HTTP request "
                              "latencies in seconds.\n"));
  EXPECT_THAT(text, HasSubstr("# HELP vantel_request_size_bytes The HTTP request sizes in bytes.\n"));
  EXPECT_THAT(text, HasSubstr("# HELP vantel_response_size_bytes The HTTP response sizes in bytes.\n"));
}

TEST(RequestMetrics, FailedDetectionAddsACountAndNoHistogram) {
  RequestMetrics requests("");
  // Before anything is counted, gathering gives no family at all, not even empty ones.
  EXPECT_TRUE(GatherRequests(requests).families.empty());
  requests.CountFailedDetection();
  requests.CountFailedDetection();
  auto g = GatherRequests(requests);
  // Each failed detection counts as a 500 GET on /probe with the empty host, so two calls give 2.
  EXPECT_EQ(Series(g, "vantel_requests_total"),
            (SeriesMap{{"code=500,host=,method=GET,url=/probe", 2}}));
  EXPECT_THAT(Text(requests), Not(HasSubstr("_bucket")));

  // A real 500 afterwards shares the counter and starts the histograms.
  requests.Observe(httpclient::Request{}, Answer(500, 3, std::chrono::milliseconds(1)));
  const std::string text = Text(requests);
  // 2 failed detections plus 1 observed 500 give 3, but the response size count is 1: only the
  // observed answer reaches the histograms.
  EXPECT_THAT(text, HasSubstr(R"(vantel_requests_total{code="500",host="",method="GET",url="/probe"} 3)"));
  EXPECT_THAT(text, HasSubstr(R"(vantel_response_size_bytes_count{code="500",host="",method="GET",url="/probe"} 1)"));
}

TEST(RequestMetrics, ConcurrentRequestsAreAllCounted) {
  RequestMetrics requests("");
  // 8 threads × 500 answers; even threads answer 200 and odd threads 503, so each code ends at 4 ×
  // 500 = 2000.
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&requests, t] {
      for (int i = 0; i < kEach; ++i) {
        requests.Observe(httpclient::Request{},
                         Answer(t % 2 == 0 ? 200 : 503, 10, std::chrono::milliseconds(1)));
        // i = 0, 100, 200, 300, 400 gives five scrapes per thread, each writing the metrics while
        // the other threads keep observing.
        if (i % 100 == 0) {
          prom::Sink sink;
          requests.Write(sink);  // a scrape while requests are counted
          (void)sink.Finish();
        }
      }
    });
  }
  // All threads are joined before gathering, so every observation is in the totals.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Series(GatherRequests(requests), "vantel_requests_total"),
            (SeriesMap{{"code=200,host=,method=GET,url=/probe", kThreads / 2 * kEach},
                       {"code=503,host=,method=GET,url=/probe", kThreads / 2 * kEach}}));
}

}  // namespace
}  // namespace metrics::testing
