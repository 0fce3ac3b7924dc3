// The status page collector: the client's retries as its hook sees them, the
// families a collection writes (and the values it writes them with), the
// unclassified-page path, the `host` label, and the page of the metrics path.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "fixture.h"
#include "metrics/collector.h"

namespace metrics::testing {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

constexpr char kComponents[] = "/api/v2/components.json";

// ---------------------------------------------------------------------------
// A server on 127.0.0.1 that resets its first `resets` connections after
// reading their request and answers every later one as `respond` says. Each
// connection has its own thread and serves one request.

struct Answer {
  int status;
  std::string body;
};
using Responder = std::function<Answer(std::string_view method, std::string_view path)>;

class ResettingServer {
 public:
  // The address is value-initialised, so the port is 0 and the kernel picks a free one;
  // getsockname reads it back. The backlog of 128 lets many connects queue at once, as
  // ConcurrentCollectionsShareTheFamilies needs.
  ResettingServer(int resets, Responder respond) : resets_(resets), respond_(std::move(respond)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Short-circuiting skips bind and listen once a step has failed; any failure throws before the
    // accepting thread exists.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 128) != 0) {
      throw std::runtime_error("bind 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so every field Loop and Serve read is already set.
    thread_ = std::thread([this] { Loop(); });
  }
  // Every request not reset gets 200 and the same body, whatever its method or path. A HEAD still
  // gets the body's length in Content-Length, but not the body.
  ResettingServer(int resets, std::string body)
      : ResettingServer(resets, [body](std::string_view, std::string_view) {
          return Answer{200, body};
        }) {}
  // Order matters: stopping_ makes Loop and every reading Serve end within one 20 ms poll. Joining
  // the accepting thread first means connections_ no longer grows while its threads are joined.
  // The listening socket is closed last.
  ~ResettingServer() {
    stopping_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  // Always ends in "/", so the request path is "/".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Counts reset connections too: with 2 resets and one answer, this is 3.
  int Accepted() const { return accepted_; }

 private:
  // The 20 ms poll timeout lets the loop see stopping_ again; a blocking accept would keep the
  // destructor's join waiting for a connection that may never come.
  void Loop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      // Zero-based order of acceptance; Serve resets the connection when this is below resets_.
      const int index = accepted_++;
      connections_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  // Reads only up to the blank line that ends the head; any body is never read. Reading also stops
  // when the peer closes, on a receive error, or when stopping_ is set.
  void Serve(int fd, int index) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A head cut short here has no "\r\n\r\n", so a connection that is not reset gets no answer,
      // only the close.
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // SO_LINGER on with a zero timeout makes the close below send a reset instead of a normal
    // close. The client sees its connection reset after it has sent its request.
    if (index < resets_) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (head.find("\r\n\r\n") != std::string::npos) {
      // The method runs to the first space. The path runs to the next space or '?', so a query is
      // dropped: "GET /a?b=1 HTTP/1.1" gives method "GET" and path "/a".
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find_first_of(" ?", sp1 + 1);
      const std::string method = head.substr(0, sp1);
      // The path's length is sp2 - sp1 - 1: for "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, giving 2
      // characters from index 4, "/a".
      const Answer a = respond_(method, head.substr(sp1 + 1, sp2 - sp1 - 1));
      // Connection: close matches one request per connection. Content-Length is the body's size
      // even for HEAD.
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        " Status\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      // A HEAD gets headers only, which is why a HEAD's response size sums to 0 in
      // ResetConnectionsAreRetriedAndOnlyTheAnswerIsCounted.
      if (method != "HEAD") out += a.body;
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  // How many of the first connections, counted from 0, are reset.
  const int resets_;
  const Responder respond_;
  int listen_ = -1;
  int port_ = 0;
  // Read by the accepting thread and every connection thread, written by the destructor.
  std::atomic<bool> stopping_{false};
  // Atomic because Accepted() reads it from the test's thread while Loop increments it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;  // the accepting thread's only
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free port; closing the socket right after leaves
  // nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Linear search by name; returns nullptr when the family is absent. The pointer refers into g, so
// it is valid only while g lives.
const prometheus::MetricFamily* Family(const prom::Gathered& g, std::string_view name) {
  for (const auto& f : g.families) {
    if (f->name == name) return f.family.get();
  }
  return nullptr;
}

// A set, so the tests compare the families written without regard to their order.
std::set<std::string> FamilyNames(const prom::Gathered& g) {
  std::set<std::string> out;
  for (const auto& f : g.families) out.insert(f->name);
  return out;
}

// Sorting by name puts the labels in RequestKey's fixed order. For example, method=GET, code=200,
// url=/probe and an empty host give "code=200,host=,method=GET,url=/probe".
std::string LabelsOf(const prometheus::ClientMetric& m) {
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& l : m.label) labels.emplace_back(l.name, l.value);
  std::sort(labels.begin(), labels.end());
  std::string key;
  for (const auto& [k, v] : labels) key += (key.empty() ? "" : ",") + k + "=" + v;
  return key;
}

// The url label is "/probe" in every request series these tests expect. The default empty host
// gives "host=", which matches a collector built with no request host.
std::string RequestKey(std::string_view code, std::string_view method, std::string_view host = "") {
  return "code=" + std::string(code) + ",host=" + std::string(host) + ",method=" +
         std::string(method) + ",url=/probe";
}

// By default the collector has an empty request host and no configured target, so Collect(sink)
// has nothing to read.
std::shared_ptr<StatusPageCollector> MakeCollector(
    std::string host = "", std::function<ConfiguredTarget()> configured = nullptr) {
  StatusPageCollector::Options options;
  options.request_host = std::move(host);
  options.configured_target = std::move(configured);
  return std::make_shared<StatusPageCollector>(std::move(options));
}

// Waits until the probe tasks of earlier detections have let go of the
// collector's request metrics (their clients' hooks hold them).
bool WaitSole(const StatusPageCollector& collector, std::chrono::seconds limit = 20s) {
  // The deadline is fixed once, so slow polling cannot stretch the limit.
  const auto until = Clock::now() + limit;
  while (collector.Requests().use_count() > 2) {  // the collector's and this one
    if (Clock::now() > until) return false;
    // Polls every 5 ms; gives up with false once the limit has passed.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gathers the request metrics directly, not through a collection, so it shows counts the hook has
// added since the last collection wrote them.
prom::Gathered RequestsOf(const StatusPageCollector& collector) {
  return GatherRequests(*collector.Requests());
}

// ---------------------------------------------------------------------------
// Retries, as the collector's hook sees them

struct Reports {
  // Guards both vectors; the report and sleep callbacks each take it before appending.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> waits;
};

// Builds a client whose report lines and waits are recorded in reports, and whose after-response
// hook feeds requests. The sleep callback only records each wait it is handed. The tests count one
// wait for each retry: 2 for 3 attempts, 3 for 4 attempts.
std::shared_ptr<httpclient::Client> RetryingClient(const std::shared_ptr<RequestMetrics>& requests,
                                                   const std::shared_ptr<Reports>& reports) {
  httpclient::Options options;  // 3 retries, 2 s per attempt
  options.report = [reports](std::string_view line) {
    std::lock_guard<std::mutex> lock(reports->mu);
    reports->lines.emplace_back(line);
  };
  options.sleep = [reports](std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(reports->mu);
    reports->waits.push_back(d);
  };
  auto client = httpclient::Client::Create(options);
  // Create returns a result rather than a client; its error text becomes the exception.
  if (!client) throw std::runtime_error(client.Error().Text());
  (*client)->OnAfterResponse([requests](const httpclient::Request& req,
                                        const httpclient::Response& res) {
    // The tests show this hook runs only for an answer. A reset attempt is reported and retried
    // but never observed, so only the final response is counted.
    requests->Observe(req, res);
  });
  return *client;
}

// Matches the date and the time with microseconds that open every report line, followed by a
// space; the level follows.
constexpr char kReportStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";

// Two resets then "hello, world", for both GET and HEAD. Three attempts and three accepted
// connections are expected, with a WARN line and a wait for each of the two failures. One counted
// 200 follows, whose response size is 12 bytes for GET and 0 for HEAD.
TEST(CollectionClient, ResetConnectionsAreRetriedAndOnlyTheAnswerIsCounted) {
  for (const httpclient::Method method : {httpclient::Method::kGet, httpclient::Method::kHead}) {
    const std::string name = httpclient::MethodName(method);
    // Built with an empty string; its series then carry the empty host that RequestKey's default
    // expects.
    auto requests = std::make_shared<RequestMetrics>("");
    auto reports = std::make_shared<Reports>();
    ResettingServer server(2, "hello, world");
    auto client = RetryingClient(requests, reports);

    auto res = client->Do({method, server.URL()});
    ASSERT_TRUE(res.Ok()) << name << ": " << res.Error().Text();
    EXPECT_EQ(res->status, 200) << name;
    // Attempts count from 1: two resets plus the answer make 3.
    EXPECT_EQ(res->attempt, 3) << name;
    EXPECT_EQ(server.Accepted(), 3) << name;

    // Two warnings, one for each failed attempt, and no error line.
    ASSERT_THAT(reports->lines, SizeIs(2)) << name;
    EXPECT_THAT(reports->lines[0],
                AllOf(MatchesRegex(std::string(kReportStamp) + "WARN .*"), EndsWith(", Attempt 1")))
        << name;
    EXPECT_THAT(reports->lines[1],
                AllOf(MatchesRegex(std::string(kReportStamp) + "WARN .*"), EndsWith(", Attempt 2")))
        << name;
    EXPECT_THAT(reports->waits, SizeIs(2)) << name;

    // The hook saw the one response.
    const prom::Gathered counted = GatherRequests(*requests);
    EXPECT_EQ(Series(counted, "vantel_requests_total"),
              (SeriesMap{{RequestKey("200", name), 1}}))
        << name;
    const auto* sizes = Family(counted, "vantel_response_size_bytes");
    ASSERT_NE(sizes, nullptr);
    ASSERT_THAT(sizes->metric, SizeIs(1));
    EXPECT_EQ(sizes->metric[0].histogram.sample_count, 1u) << name;
    // 12 is the length of "hello, world". The HEAD answer carries no body, so its size is 0.
    EXPECT_EQ(sizes->metric[0].histogram.sample_sum,
              method == httpclient::Method::kHead ? 0.0 : 12.0)
        << name;
  }
}

// With 100 resets every attempt fails. Three retries make four attempts, hence four connections,
// four WARN lines, three waits between them, and a final ERROR line without an attempt number. No
// request series is written, since the hook never saw a response.
TEST(CollectionClient, RequestThatFailsEveryAttemptLeavesTheMetricsAlone) {
  auto requests = std::make_shared<RequestMetrics>("");
  auto reports = std::make_shared<Reports>();
  ResettingServer server(100, "never");
  auto client = RetryingClient(requests, reports);

  auto res = client->Get(server.URL());
  EXPECT_FALSE(res.Ok());
  EXPECT_EQ(server.Accepted(), 4);
  ASSERT_THAT(reports->lines, SizeIs(5));
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(reports->lines[i], AllOf(MatchesRegex(std::string(kReportStamp) + "WARN .*"),
                                         EndsWith(", Attempt " + std::to_string(i + 1))));
  }
  EXPECT_THAT(reports->lines[4], MatchesRegex(std::string(kReportStamp) + "ERROR .*"));
  EXPECT_THAT(reports->lines[4], ::testing::Not(HasSubstr("Attempt")));
  EXPECT_THAT(reports->waits, SizeIs(3));
  const prom::Gathered counted = GatherRequests(*requests);
  EXPECT_EQ(Series(counted, "vantel_requests_total"), SeriesMap{});
  EXPECT_EQ(Series(counted, "vantel_response_size_bytes"), SeriesMap{});
  EXPECT_EQ(Series(counted, "vantel_request_duration_seconds"), SeriesMap{});
}

// ---------------------------------------------------------------------------
// Collections

class Collection : public ::testing::Test {
 protected:
  // Each call uses a fresh sink with no deadline. Finish returns what that collection wrote,
  // together with its status.
  prom::Gathered Collect(const std::string& target) {
    prom::Sink sink;
    collector_->Collect(target, kNoDeadline, sink);
    return sink.Finish();
  }
  // Probe tasks can outlive Collect while holding the request metrics; waiting here keeps a test
  // from ending while they still run.
  void TearDown() override { EXPECT_TRUE(WaitSole(*collector_)) << "a probe never ended"; }

  // One collector per test, shared by all its collections, so counters carry over from one Collect
  // to the next.
  std::shared_ptr<StatusPageCollector> collector_ = MakeCollector();
  LogCapture log_;
};

// A page neither probe recognises.
void ServePlainPage(PageServer& server) {
  server.Serve("/", 200, "text/html", "plain body");  // 10 bytes; HEAD gets 404
}

// What detection asks of a page that neither of the first two engines
// claims: the documents of the other engines (incident.io, Instatus, Better
// Stack, Sorry, Cachet 2 and 3), one GET each.
constexpr int kOtherEngineProbes = 6;

// Three collections of a page no engine claims. Every request family and the detection-failure
// counter lag by one collection, since each collection writes them before its own requests. So the
// second collection shows the first's requests, and the third shows both collections' requests.
TEST_F(Collection, UnknownEngineFirstAndLaterCollections) {
  PageServer server;
  ServePlainPage(server);
  const std::string target = server.URL("/");

  auto first = Collect(target);
  ASSERT_TRUE(first.status.Ok()) << first.status.Error().Text();
  // Zero here, and 1 and 2 in the next two collections: each collection writes the count as it
  // stood before its own detection.
  EXPECT_EQ(Series(first, "statuspage_type_detection_failures_total"), (SeriesMap{{"", 0}}));
  EXPECT_EQ(Series(first, "statuspage_json_parse_failures_total"), (SeriesMap{{"", 0}}));
  // The request metrics were written before this collection's requests.
  EXPECT_FALSE(HasFamily(first, "vantel_requests_total"));
  EXPECT_FALSE(HasFamily(first, "vantel_request_duration_seconds"));
  // On the unknown path one component series with "unknown" labels and the value 0 is still
  // written.
  EXPECT_EQ(Series(first, "statuspage_component"),
            (SeriesMap{{ComponentKey("unknown", "unknown", target), 0}}));
  EXPECT_EQ(Series(first, "statuspage_overall"), (SeriesMap{{OverallKey("unknown", target), 0}}));
  auto duration = Series(first, "statuspage_fetch_duration_seconds");
  ASSERT_THAT(duration, SizeIs(1));
  // The fetch time of one local page must fall in [0, 6) seconds.
  EXPECT_GE(duration["status_page_url=" + target], 0);
  EXPECT_LT(duration["status_page_url=" + target], 6);
  EXPECT_THAT(log_.With("level=warning msg=\"Unknown status page type for URL:" + target + "\""),
              SizeIs(1));
  EXPECT_THAT(log_.With("Timeout"), IsEmpty());
  // ... but the hook has counted them meanwhile.
  EXPECT_EQ(Series(RequestsOf(*collector_), "vantel_requests_total"),
            (SeriesMap{{RequestKey("200", "GET"), 1},
                       {RequestKey("404", "GET"), kOtherEngineProbes},
                       {RequestKey("404", "HEAD"), 1},
                       {RequestKey("500", "GET"), 1}}));

  auto second = Collect(target);
  EXPECT_EQ(Series(second, "statuspage_type_detection_failures_total"), (SeriesMap{{"", 1}}));
  EXPECT_EQ(Series(second, "vantel_requests_total"),
            (SeriesMap{{RequestKey("200", "GET"), 1},
                       {RequestKey("404", "GET"), kOtherEngineProbes},
                       {RequestKey("404", "HEAD"), 1},
                       {RequestKey("500", "GET"), 1}}));

  auto third = Collect(target);
  EXPECT_EQ(Series(third, "statuspage_type_detection_failures_total"), (SeriesMap{{"", 2}}));
  EXPECT_EQ(Series(third, "vantel_requests_total"),
            (SeriesMap{{RequestKey("200", "GET"), 2},
                       {RequestKey("404", "GET"), 2 * kOtherEngineProbes},
                       {RequestKey("404", "HEAD"), 2},
                       {RequestKey("500", "GET"), 2}}));
  // One request per collection reaches the components document; by the counts above, it is the
  // HEAD answered 404.
  EXPECT_EQ(server.Hits(kComponents), 3);
  EXPECT_THAT(log_.With("Unknown status page type for URL:"), SizeIs(3));
}

// A page whose last read needed its summary gets it asked for beside the
// components document: the summary arrives while the components document is
// still being answered. The first read, which could not know, asks after.
TEST_F(Collection, TheSecondDocumentGoesBesideTheFirstOnceItIsKnownToBeNeeded) {
  std::mutex mu;
  std::condition_variable changed;
  int summaries = 0;
  std::vector<bool> summary_came_meanwhile;
  PageServer server;  // after what its handlers use: it stops first
  server.Route(kComponents, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {  // detection
      res.set_content(ReadFixture("atlassian/components.json"), "application/json");
      return;
    }
    std::unique_lock<std::mutex> lock(mu);
    // This read's summary is the next one. Asked for at once, it arrives
    // before this answer goes; a read that waits for this answer first
    // never sends it meanwhile.
    const int mine = static_cast<int>(summary_came_meanwhile.size()) + 1;
    // wait_for with a predicate returns the predicate's final value: true if the summary arrived
    // within the second, false on timeout.
    summary_came_meanwhile.push_back(
        changed.wait_for(lock, 1s, [&] { return summaries >= mine; }));
    res.set_content(ReadFixture("atlassian/components.json"), "application/json");
  });
  server.Route("/api/v2/summary.json", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++summaries;
    }
    changed.notify_all();
    res.set_content(ReadFixture("atlassian/summary.json"), "application/json");
  });
  const std::string target = server.URL("/");
  for (int i = 0; i < 3; ++i) {
    auto g = Collect(target);
    ASSERT_TRUE(g.status.Ok()) << g.status.Error().Text();
    // Each of the three collections must report the page as up.
    EXPECT_EQ(Series(g, "statuspage_up"), (SeriesMap{{"status_page_url=" + target, 1}})) << i;
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(summaries, 3);
  // Exactly one summary per collection. Only the first is asked for after its components answer.
  EXPECT_EQ(summary_came_meanwhile, (std::vector<bool>{false, true, true}));
  // The status document is never asked for when the summary is read.
  EXPECT_EQ(server.Hits("/api/v2/status.json"), 0);
}

// The summary's copy of the components is not read: the components come
// from their own document, and a summary whose copy is broken still gives
// the overall state and the incidents.
TEST_F(Collection, TheSummarysCopyOfTheComponentsIsNotRead) {
  // The components document is intact; only the summary's embedded copy is broken.
  PageServer server;
  server.Route(kComponents, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadFixture("atlassian/components.json"), "application/json");
  });
  server.Route("/api/v2/summary.json", [&](const httplib::Request&, httplib::Response& res) {
    auto doc = nlohmann::json::parse(ReadFixture("atlassian/summary.json"));
    // The copy's one entry has a number for a name and an array for a status, types a reader of
    // that copy could not accept.
    doc["components"] = nlohmann::json::array({{{"name", 42}, {"status", {1, 2}}}});
    res.set_content(doc.dump(), "application/json");
  });
  const std::string target = server.URL("/");
  auto g = Collect(target);
  ASSERT_TRUE(g.status.Ok()) << g.status.Error().Text();
  // The overall value 4 comes from the summary fixture, so the summary is still read despite its
  // broken copy.
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme Cloud", target), 4}}));
  EXPECT_THAT(Series(g, "statuspage_incident_info"), SizeIs(2));
  EXPECT_EQ(Series(g, "statuspage_incidents_fetch_failures_total"), (SeriesMap{{"", 0}}));
  EXPECT_EQ(Series(g, "statuspage_json_parse_failures_total"), (SeriesMap{{"", 0}}));
  // The component series count equals the entries in the components fixture, which shows where the
  // components were read from.
  EXPECT_EQ(Series(g, "statuspage_component").size(),
            nlohmann::json::parse(ReadFixture("atlassian/components.json"))["components"].size());
}

TEST_F(Collection, FamiliesOfTheUnknownPath) {
  PageServer server;
  ServePlainPage(server);
  const std::string target = server.URL("/");
  // The first collection has no request families yet; they appear from the second on, with the
  // first collection's requests.
  EXPECT_EQ(FamilyNames(Collect(target)),
            (std::set<std::string>{"statuspage_component", "statuspage_fetch_duration_seconds",
                                   "statuspage_json_parse_failures_total", "statuspage_overall",
                                   "statuspage_type_detection_failures_total", "statuspage_up",
                                   "statuspage_incidents_fetch_failures_total",
                                   "statuspage_engine_info", "vantel_targets_forgotten_total"}));
  auto second = Collect(target);
  EXPECT_EQ(FamilyNames(second),
            (std::set<std::string>{"statuspage_component", "statuspage_fetch_duration_seconds",
                                   "statuspage_json_parse_failures_total", "statuspage_overall",
                                   "statuspage_type_detection_failures_total", "statuspage_up",
                                   "statuspage_incidents_fetch_failures_total",
                                   "statuspage_engine_info", "vantel_targets_forgotten_total",
                                   "vantel_request_duration_seconds", "vantel_request_size_bytes",
                                   "vantel_requests_total", "vantel_response_size_bytes"}));
  // Every family written in the second collection, with its expected type; each must also carry
  // non-empty help text.
  const std::map<std::string, prometheus::MetricType> types = {
      {"statuspage_component", prometheus::MetricType::Gauge},
      {"statuspage_overall", prometheus::MetricType::Gauge},
      {"statuspage_fetch_duration_seconds", prometheus::MetricType::Gauge},
      {"statuspage_up", prometheus::MetricType::Gauge},
      {"vantel_targets_forgotten_total", prometheus::MetricType::Counter},
      {"statuspage_incidents_fetch_failures_total", prometheus::MetricType::Counter},
      {"statuspage_engine_info", prometheus::MetricType::Gauge},
      {"statuspage_json_parse_failures_total", prometheus::MetricType::Counter},
      {"statuspage_type_detection_failures_total", prometheus::MetricType::Counter},
      {"vantel_requests_total", prometheus::MetricType::Counter},
      {"vantel_request_duration_seconds", prometheus::MetricType::Histogram},
      {"vantel_request_size_bytes", prometheus::MetricType::Histogram},
      {"vantel_response_size_bytes", prometheus::MetricType::Histogram},
  };
  for (const auto& [name, type] : types) {
    const auto* f = Family(second, name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->type, type) << name;
    EXPECT_FALSE(f->help.empty()) << name;
  }
}

TEST_F(Collection, RequestAndResponseSizes) {
  PageServer server;
  ServePlainPage(server);
  const std::string target = server.URL("/");
  // Three collections whose requests the fourth writes, so each series below counts 3 per
  // collection-level request. The GET 404 series counts 3 × 6 = 18.
  for (int i = 0; i < 3; ++i) Collect(target);
  auto g = Collect(target);

  const std::vector<double> size_bounds = {1024,   2048,    5120,    10240,   102400,
                                          512000, 1048576, 2621440, 5242880, 10485760};
  const auto* request_size = Family(g, "vantel_request_size_bytes");
  ASSERT_NE(request_size, nullptr);
  // GET 200 (the front page), HEAD 404 (the components document) and GET
  // 404 (the other engines' documents), each per collection.
  ASSERT_THAT(request_size->metric, SizeIs(3));
  for (const auto& m : request_size->metric) {
    const auto& h = m.histogram;
    // The GET 404 series has 18 samples and the others 3. The GET 500 counted in
    // vantel_requests_total has no size series here.
    const uint64_t n = LabelsOf(m) == RequestKey("404", "GET") ? 3u * kOtherEngineProbes : 3u;
    EXPECT_EQ(h.sample_count, n) << LabelsOf(m);
    // Every request is counted at 576 bytes, so the sum is n × 576, for example 18 × 576 = 10368.
    EXPECT_EQ(h.sample_sum, static_cast<double>(n) * 576.0) << LabelsOf(m);
    // One bucket per bound plus the final catch-all bucket.
    ASSERT_EQ(h.bucket.size(), size_bounds.size() + 1) << LabelsOf(m);
    for (size_t i = 0; i < size_bounds.size(); ++i) {
      EXPECT_EQ(h.bucket[i].upper_bound, size_bounds[i]);
      // 576 lies under the lowest bound of 1024, so every bucket holds all n samples.
      EXPECT_EQ(h.bucket[i].cumulative_count, n) << "le=" << size_bounds[i];
    }
  }

  const auto* response_size = Family(g, "vantel_response_size_bytes");
  ASSERT_NE(response_size, nullptr);
  std::map<std::string, std::pair<uint64_t, double>> by_labels;
  for (const auto& m : response_size->metric) {
    by_labels[LabelsOf(m)] = {m.histogram.sample_count, m.histogram.sample_sum};
  }
  by_labels.erase(RequestKey("404", "GET"));  // the test server's own 404 text
  // GET 200 sums to 3 × 10 bytes of "plain body". The HEAD 404 has no body, so it sums to 0.
  EXPECT_EQ(by_labels, (std::map<std::string, std::pair<uint64_t, double>>{
                          {RequestKey("200", "GET"), {3, 30.0}},
                          {RequestKey("404", "HEAD"), {3, 0.0}}}));

  // Eleven duration bounds; as with sizes, each histogram adds one catch-all bucket.
  const std::vector<double> duration_bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  const auto* duration = Family(g, "vantel_request_duration_seconds");
  ASSERT_NE(duration, nullptr);
  ASSERT_THAT(duration->metric, SizeIs(3));
  for (const auto& m : duration->metric) {
    ASSERT_EQ(m.histogram.bucket.size(), duration_bounds.size() + 1);
    for (size_t i = 0; i < duration_bounds.size(); ++i) {
      EXPECT_EQ(m.histogram.bucket[i].upper_bound, duration_bounds[i]);
    }
    EXPECT_EQ(m.histogram.sample_count,
              LabelsOf(m) == RequestKey("404", "GET") ? 3u * kOtherEngineProbes : 3u);
    // Only a positive total time is checked, since real request times vary.
    EXPECT_GT(m.histogram.sample_sum, 0);
  }
}

TEST_F(Collection, RefusedTargetAddsNothingToTheRequestMetrics) {
  // Nothing listens on this port, so every connection attempt fails.
  const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  auto first = Collect(target);
  EXPECT_EQ(Series(first, "statuspage_component"),
            (SeriesMap{{ComponentKey("unknown", "unknown", target), 0}}));
  auto second = Collect(target);
  // The refused requests add only a GET 500 to the request count, and no duration or size series
  // at all.
  EXPECT_EQ(Series(second, "vantel_requests_total"), (SeriesMap{{RequestKey("500", "GET"), 1}}));
  EXPECT_FALSE(HasFamily(second, "vantel_request_duration_seconds"));
  EXPECT_FALSE(HasFamily(second, "vantel_request_size_bytes"));
  EXPECT_FALSE(HasFamily(second, "vantel_response_size_bytes"));
  EXPECT_EQ(Series(second, "statuspage_type_detection_failures_total"), (SeriesMap{{"", 1}}));
  // Both detection probes log their connection error once per collection, so two collections give
  // two lines each.
  EXPECT_THAT(log_.With("Connection error checking if page is StatusPage.io page"), SizeIs(2));
  EXPECT_THAT(log_.With("Connection error checking if page is Status.io page"), SizeIs(2));
}

TEST_F(Collection, SeriesOfEarlierTargetsStayAndReaderFailureDropsFetchDuration) {
  PageServer good;
  // The first target's document includes the overall status, which the collection reports as 3.
  good.Serve(kComponents, 200, "application/json; charset=utf-8",
             ReadFixture("atlassian/components_with_status.json"));
  const std::string a = good.URL("/");
  PageServer unknown;
  ServePlainPage(unknown);
  const std::string b = unknown.URL("/");
  PageServer broken;
  // The document is cut off after its opening bracket, so parsing it fails.
  broken.Serve(kComponents, 200, "application/json", "{\"components\": [");
  const std::string c = broken.URL("/");

  auto ga = Collect(a);
  EXPECT_EQ(Series(ga, "statuspage_overall"), (SeriesMap{{OverallKey("Acme Cloud", a), 3}}));
  // "pageurl" has no space between the words; the log line is matched literally.
  EXPECT_THAT(log_.With("msg=\"Detected StatusPage.io pageurl" + a + "\""), SizeIs(1));

  auto gb = Collect(b);
  EXPECT_EQ(Series(gb, "statuspage_overall"),
            (SeriesMap{{OverallKey("Acme Cloud", a), 3}, {OverallKey("unknown", b), 0}}));
  EXPECT_THAT(Series(gb, "statuspage_component"), SizeIs(4));
  auto durations = Series(gb, "statuspage_fetch_duration_seconds");
  EXPECT_EQ(durations.count("status_page_url=" + a), 1u);
  EXPECT_EQ(durations.count("status_page_url=" + b), 1u);

  // A reader that fails ends the collection: no fetch duration at all, not
  // even the series of the other targets.
  auto gc = Collect(c);
  EXPECT_FALSE(HasFamily(gc, "statuspage_fetch_duration_seconds"));
  EXPECT_FALSE(HasFamily(gc, "statuspage_component"));
  EXPECT_TRUE(HasFamily(gc, "statuspage_type_detection_failures_total"));
  auto failed = log_.With("level=warning msg=\"Failed to fetch status page\"");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr("error="));
  // The one unknown-type line comes from b; c's page was recognised before its reader failed.
  EXPECT_THAT(log_.With("Unknown status page type"), SizeIs(1));

  // The parse failure shows from the next collection on.
  EXPECT_EQ(Series(Collect(c), "statuspage_json_parse_failures_total"), (SeriesMap{{"", 1}}));
}

TEST_F(Collection, ConcurrentCollectionsShareTheFamilies) {
  // As ServePlainPage, on a server that takes many connections at once.
  ResettingServer server(0, [](std::string_view method, std::string_view) {
    // HEAD gets an empty 404 and every GET gets the plain page. The other engines' documents
    // therefore answer 200 here, unlike on ServePlainPage's server.
    return method == "HEAD" ? Answer{404, ""} : Answer{200, "plain body"};
  });
  const std::string target = server.URL();
  constexpr int kThreads = 8;
  std::vector<prom::Gathered> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value so each thread writes its own slot of outputs; the joins below come
    // before any slot is read.
    threads.emplace_back([&, i] { outputs[i] = Collect(target); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : outputs) {
    EXPECT_TRUE(g.status.Ok());
    EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("unknown", target), 0}}));
  }
  auto g = Collect(target);
  // Eight concurrent detections on the shared collector, and none of them lost.
  EXPECT_EQ(Series(g, "statuspage_type_detection_failures_total"),
            (SeriesMap{{"", kThreads}}));
  // This server answers every GET with the plain page, the other engines'
  // documents included.
  EXPECT_EQ(Series(g, "vantel_requests_total"),
            (SeriesMap{{RequestKey("200", "GET"), kThreads * (1 + kOtherEngineProbes)},
                       {RequestKey("404", "HEAD"), kThreads},
                       {RequestKey("500", "GET"), kThreads}}));
}

// ---------------------------------------------------------------------------
// The host label and the page of the metrics path

TEST(CollectorOptions, HostLabelIsOnEveryRequestSeries) {
  // Every request series must carry this value as its host label.
  auto collector = MakeCollector("10.1.2.3:9100");
  PageServer server;
  ServePlainPage(server);
  prom::Gathered g;
  for (int i = 0; i < 3; ++i) {
    prom::Sink sink;
    collector->Collect(server.URL("/"), kNoDeadline, sink);
    g = sink.Finish();
  }
  // After three collections the last one shows the first two, hence counts of 2 and 2 × 6 = 12.
  EXPECT_EQ(Series(g, "vantel_requests_total"),
            (SeriesMap{{RequestKey("200", "GET", "10.1.2.3:9100"), 2},
                       {RequestKey("404", "GET", "10.1.2.3:9100"), 2 * kOtherEngineProbes},
                       {RequestKey("404", "HEAD", "10.1.2.3:9100"), 2},
                       {RequestKey("500", "GET", "10.1.2.3:9100"), 2}}));
  for (const char* name : {"vantel_request_duration_seconds", "vantel_request_size_bytes",
                           "vantel_response_size_bytes"}) {
    const auto* f = Family(g, name);
    ASSERT_NE(f, nullptr) << name;
    // The trailing comma pins the whole value, since LabelsOf puts method right after host.
    for (const auto& m : f->metric) EXPECT_THAT(LabelsOf(m), HasSubstr("host=10.1.2.3:9100,"));
  }
  // No fixture here, so the wait for the probe tasks is done by hand.
  EXPECT_TRUE(WaitSole(*collector));
}

// Collect without a target reads the page from the configured_target callback. A null callback or
// an empty page collects nothing and warns; a page from the file or the command line is logged
// with its origin and then collected.
TEST(CollectorOptions, ConfiguredPageOfTheMetricsPath) {
  PageServer server;
  ServePlainPage(server);
  const std::string target = server.URL("/");
  using Origin = ConfiguredTarget::Origin;

  struct Case {
    std::string name;
    std::function<ConfiguredTarget()> configured;
    std::string line;  // empty: nothing is collected
  };
  const std::vector<Case> cases = {
      {"nothing configured", nullptr, ""},
      {"empty", [] { return ConfiguredTarget{"", Origin::kConfigFile}; }, ""},
      {"from the file", [&] { return ConfiguredTarget{target, Origin::kConfigFile}; },
       "Using scrape_uri from config file: " + target},
      {"from the command line", [&] { return ConfiguredTarget{target, Origin::kCommandLine}; },
       "Using scrape_uri from command line: " + target},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's log lines are counted apart from the others'.
    LogCapture log;
    auto collector = MakeCollector("", c.configured);
    prom::Sink sink;
    collector->Collect(sink);
    auto g = sink.Finish();
    if (!c.line.empty()) {
      EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("unknown", target), 0}}))
          << c.name;
      EXPECT_THAT(log.With(c.line), SizeIs(1)) << c.name;
      EXPECT_THAT(log.With("No target URL provided"), IsEmpty()) << c.name;
    } else {
      // Not even the failure counters are written when no page is configured.
      EXPECT_THAT(g.families, IsEmpty()) << c.name;
      EXPECT_THAT(
          log.With("level=warning msg=\"No target URL provided, skipping status page check\""),
          SizeIs(1))
          << c.name;
    }
    // Each case waits for its probe tasks before its collector is dropped.
    EXPECT_TRUE(WaitSole(*collector)) << c.name;
  }
}

}  // namespace
}  // namespace metrics::testing
