// Engine detection: the per-target cache, the two concurrent probes (a HEAD
// of the components document and a GET of the front page), the bounded wait
// for their answers, and probes that outlive the detection that started them.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "fixture.h"
#include "metrics/detect.h"

namespace metrics::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

constexpr char kComponents[] = "/api/v2/components.json";
constexpr char kTimeoutWarning[] = "level=warning msg=\"Timeout while detecting status page type\"";

// ---------------------------------------------------------------------------
// A bare HTTP/1.1 server on 127.0.0.1 for servers that misbehave: each
// connection gets its own thread, so a hanging reply never holds up another
// one, and it serves exactly one request.

struct RawRequest {
  // Text before the first space of the request line, as read by Serve.
  std::string method;
  // Text between the first and second spaces of the request line, so any fragment the client left
  // out is absent here too.
  std::string target;  // path and query, as sent
  // Taken from accepted_.fetch_add, so two connections never share an index even when their
  // threads run out of order.
  int connection = 0;  // from 0, in the order of acceptance
};

// Test server that records each request line and hands the raw socket to a handler, so a test can
// hang a reply, answer a HEAD without a body or reset the connection. Hang and Release share
// released_ under mu_ with the connection threads; the destructor stops accepting before it joins
// the connection threads.
class RawServer {
 public:
  // Runs on the connection's thread; the connection is closed when it returns.
  using Handler = std::function<void(int fd, const RawRequest& request)>;

  // Binds to loopback on port 0 so the kernel picks a free port; the acceptor thread starts only
  // after port_ is known, so URL() is valid as soon as construction returns.
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 128) != 0) {
      throw std::runtime_error("bind 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reports the port the kernel chose for the port-0 bind.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Order matters: stopping_ ends the accept and read loops within one 20 ms poll, and Release
  // wakes any handler parked in Hang, so the joins below cannot wait out a 20 s hang.
  ~RawServer() {
    stopping_ = true;
    Release();
    // The acceptor is joined before threads_ is taken, so no thread can be added after the swap.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Swapped out under the lock but joined outside it, because each Serve thread takes mu_ to
      // record its request.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Counts connections, not requests, so an unchanged value proves that no probe connected at all.
  int Accepted() const { return accepted_.load(); }

  // "METHOD target" of every request read so far.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int Count(std::string_view method) const {
    int n = 0;
    // The trailing space keeps a method from matching a longer method name that starts with the
    // same letters.
    for (const auto& r : Requests()) n += r.starts_with(std::string(method) + " ") ? 1 : 0;
    return n;
  }

  // Holds a reply back until Release(), the server's end or `limit`.
  void Hang(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    hang_cv_.wait_for(lock, limit, [this] { return released_; });
  }
  // The flag is set under mu_ before notify_all, so a handler that checks the predicate just
  // before waiting cannot miss the wake-up.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    hang_cv_.notify_all();
  }

  // Content-Length always gives the body's size, but a HEAD gets only the headers, as HTTP
  // requires. MSG_NOSIGNAL turns a peer that has gone away into a send error rather than SIGPIPE,
  // and the loop resends after partial writes; any error ends the reply.
  static void Reply(int fd, const RawRequest& request, int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    if (request.method != "HEAD") out += body;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // The close that follows sends a reset instead of an orderly end.
  static void Reset(int fd) {
    // A linger of on with zero seconds makes the close that Serve does after the handler returns
    // abort the connection.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  // The 20 ms poll timeout bounds how long the destructor waits for the loop to notice stopping_.
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      // mu_ is held here, so a new thread's Serve that reaches requests_ at once just waits for
      // the push to finish.
      threads_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  // Reads only up to the blank line that ends the headers; a request body is never read. A peer
  // that closes or errors before that line yields no recorded request and no handler call, just
  // the close.
  void Serve(int fd, int index) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      RawRequest request;
      request.connection = index;
      // For "HEAD /api/v2/components.json?x=1 HTTP/1.1", sp1 is 4 and sp2 is the space before the
      // protocol, giving method "HEAD" and target "/api/v2/components.json?x=1".
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      request.method = head.substr(0, sp1);
      request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler runs, so a request whose reply hangs or resets still counts
        // in Requests() and Count().
        requests_.push_back(request.method + " " + request.target);
      }
      // The handler owns the reply; whatever it does, the connection is closed right after it
      // returns.
      handler_(fd, request);
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable hang_cv_;
  bool released_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// ---------------------------------------------------------------------------
// Helpers

// What detection works with across collections: the detector with its
// cache, and the request metrics that each collection's client feeds.
struct Subject {
  // Each Subject starts with an empty cache, so a case that builds its own Subject is unaffected
  // by earlier detections.
  explicit Subject(std::chrono::nanoseconds timeout = 3s) : detector(timeout) {}
  Detector detector;
  RequestMetrics requests{""};
};

// A client as a collection builds it: its hook reaches the request metrics
// only while they live. Waits between attempts are skipped.
std::shared_ptr<httpclient::Client> CollectionClient(const std::shared_ptr<Subject>& page,
                                                     std::chrono::milliseconds attempt = 2000ms,
                                                     int retries = 0) {
  // A failed build of the client throws with the client's error text rather than letting the test
  // go on without one.
  auto client = httpclient::Client::Create(QuietClientOptions(attempt, retries));
  if (!client) throw std::runtime_error(client.Error().Text());
  // The hook holds only a weak reference, so a client kept alive by a running probe neither keeps
  // the Subject alive nor touches its metrics after the Subject is gone.
  std::weak_ptr<Subject> weak = page;
  (*client)->OnAfterResponse(
      [weak](const httpclient::Request& req, const httpclient::Response& res) {
        if (auto p = weak.lock()) p->requests.Observe(req, res);
      });
  return *client;
}

// True once nothing holds the object any more (the probe tasks hold the
// client and the collector until their requests end).
template <typename T>
bool WaitExpired(const std::weak_ptr<T>& weak, std::chrono::seconds limit = 20s) {
  // Polls every 5 ms until the deadline; returns false on timeout, so callers can report a probe
  // that never ended.
  const auto until = Clock::now() + limit;
  while (!weak.expired()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Detection {
  Engine engine = Engine::kUnknown;
  // Wall time of the Detect call alone, excluding the wait for the probes to end afterwards.
  Clock::duration took{};
};

// One detection with a fresh client; before returning, waits until both of
// its probes have ended (`unblock` first lets a held-back server reply go).
Detection DetectOnce(const std::shared_ptr<Subject>& page, const std::string& target,
                     std::chrono::milliseconds attempt = 2000ms,
                     const std::function<void()>& unblock = nullptr) {
  // A fresh client per call, so the only shared state between calls is the Subject's cache and
  // metrics.
  auto client = CollectionClient(page, attempt);
  std::weak_ptr<httpclient::Client> weak = client;
  Detection d;
  const auto start = Clock::now();
  d.engine = page->detector.Detect(target, client);
  d.took = Clock::now() - start;
  // Dropping the test's reference first means that, from here on, only running probes keep the
  // client alive.
  client.reset();
  // Called after the reset, so a handler parked in Hang replies or closes and the probe waiting on
  // it can end.
  if (unblock) unblock();
  // Waiting here keeps late responses of one detection out of the next call's request counts and
  // server hits.
  EXPECT_TRUE(WaitExpired(weak)) << "a probe of " << target << " never ended";
  return d;
}

// The value of the request counter series with these labels, 0 when absent.
double RequestCount(Subject& page, std::string_view code, std::string_view method) {
  // The series key lists labels as code, host, method, url; for example, a HEAD answered 404 is
  // looked up as "code=404,host=<Host()>,method=HEAD,url=/probe".
  auto series = Series(GatherRequests(page.requests), "vantel_requests_total");
  auto it = series.find("code=" + std::string(code) + ",host=" + page.requests.Host() +
                        ",method=" + std::string(method) + ",url=/probe");
  return it == series.end() ? 0 : it->second;
}

std::string DetectedLine(std::string_view engine, const std::string& target) {
  // The target is appended right after "pageurl" with no separator, so the line matches only for
  // that exact target text.
  return "level=info msg=\"Detected " + std::string(engine) + " pageurl" + target + "\"";
}

// Each test gets a fresh Subject with the 3 s default limit and its own log capture.
class Detect : public ::testing::Test {
 protected:
  std::shared_ptr<Subject> page_ = std::make_shared<Subject>();
  LogCapture log_;
};

// ---------------------------------------------------------------------------
// Classification

TEST_F(Detect, ComponentsDocumentAnsweringMeansAtlassian) {
  PageServer server;
  server.Serve(kComponents, 200, "application/json", "{}");
  server.Serve("/", 200, "text/html", "<html><body>All good</body></html>");
  const std::string target = server.URL("/");

  // A 200 from the HEAD decides for Engine::kAtlassian even though the front page is also fetched
  // and answered.
  auto d = DetectOnce(page_, target);
  EXPECT_EQ(d.engine, Engine::kAtlassian);
  EXPECT_THAT(log_.With(DetectedLine("StatusPage.io", target)), SizeIs(1));
  EXPECT_THAT(log_.With("Detected Status.io"), IsEmpty());
  EXPECT_THAT(log_.With("Timeout"), IsEmpty());
  // One HEAD of the components document per uncached detection.
  EXPECT_EQ(server.Hits(kComponents), 1);
  // Both probes' responses went through the hook.
  EXPECT_EQ(RequestCount(*page_, "200", "HEAD"), 1);
  EXPECT_EQ(RequestCount(*page_, "200", "GET"), 1);
}

TEST_F(Detect, FrontPageNamingTheServiceMeansStatusIO) {
  PageServer server;  // no components document: 404
  server.Serve("/", 200, "text/html", "<html><footer>Powered by status.io</footer></html>");
  const std::string target = server.URL("/");

  auto d = DetectOnce(page_, target);
  // The HEAD gets 404 here, so the front page's text decides.
  EXPECT_EQ(d.engine, Engine::kStatusIO);
  EXPECT_THAT(log_.With(DetectedLine("Status.io", target)), SizeIs(1));
  EXPECT_THAT(log_.With("Detected StatusPage.io"), IsEmpty());
  EXPECT_EQ(RequestCount(*page_, "404", "HEAD"), 1);
}

TEST_F(Detect, FrontPageBodies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    Engine want;
  };
  // Expected results show a case-sensitive match on the exact lower-case text "status.io" anywhere
  // in the body, with the front page's status code ignored: a 404 or 500 page that names it still
  // counts.
  const std::vector<Case> cases = {
      {"lower-case name", 200, "<p>hosted on status.io</p>", Engine::kStatusIO},
      {"name alone", 200, "status.io", Engine::kStatusIO},
      {"name inside a longer host name", 200, "https://cdn.status.io/x.js", Engine::kStatusIO},
      {"capital first letter only", 200, "<p>Powered by Status.io</p>", Engine::kUnknown},
      {"upper case only", 200, "STATUS.IO", Engine::kUnknown},
      {"without the dot", 200, "statusio", Engine::kUnknown},
      {"split by a space", 200, "status. io", Engine::kUnknown},
      {"empty body", 200, "", Engine::kUnknown},
      {"not-found page with the name", 404, "<p>status.io: page not found</p>", Engine::kStatusIO},
      {"server error page with the name", 500, "status.io", Engine::kStatusIO},
      {"not-found page without the name", 404, "nothing here", Engine::kUnknown},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<Subject>();
    PageServer server;
    server.Serve("/", c.status, "text/html", c.body);
    EXPECT_EQ(DetectOnce(page, server.URL("/")).engine, c.want) << c.name;
  }
  EXPECT_THAT(log_.With("Timeout"), IsEmpty());
}

TEST_F(Detect, HeadStatusCodes) {
  struct Case {
    int status;
    Engine want;
  };
  // Expected results: only 2xx statuses from the HEAD count as yes; 304 and every 4xx and 5xx
  // count as no.
  const std::vector<Case> cases = {
      {200, Engine::kAtlassian}, {201, Engine::kAtlassian}, {204, Engine::kAtlassian},
      {299, Engine::kAtlassian}, {300, Engine::kUnknown},             {304, Engine::kUnknown},
      {400, Engine::kUnknown},             {401, Engine::kUnknown},             {404, Engine::kUnknown},
      {500, Engine::kUnknown},             {503, Engine::kUnknown},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<Subject>();
    PageServer server;
    // The front page never names the service, so the HEAD alone decides each case.
    server.Serve(kComponents, c.status, "application/json", "");
    server.Serve("/", 200, "text/html", "<html>plain</html>");
    EXPECT_EQ(DetectOnce(page, server.URL("/")).engine, c.want) << c.status;
    EXPECT_EQ(server.Hits(kComponents), 1) << c.status;
  }
}

TEST_F(Detect, HeadRedirectsAreFollowed) {
  struct Case {
    std::string name;
    int final_status;
    Engine want;
  };
  const std::vector<Case> cases = {
      {"to a document that answers 200", 200, Engine::kAtlassian},
      {"to a document that answers 204", 204, Engine::kAtlassian},
      {"to a missing document", 404, Engine::kUnknown},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<Subject>();
    PageServer server;
    // The redirect target is served separately, so the final status of the chain is what each case
    // varies.
    server.Route(kComponents, [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/moved/components.json", 302);
    });
    server.Serve("/moved/components.json", c.final_status, "application/json", "");
    server.Serve("/", 200, "text/html", "plain");
    EXPECT_EQ(DetectOnce(page, server.URL("/")).engine, c.want) << c.name;
    EXPECT_EQ(server.Hits("/moved/components.json"), 1) << c.name;
    // Only the response at the end of the chain reaches the hook.
    EXPECT_EQ(RequestCount(*page, "302", "HEAD"), 0) << c.name;
    EXPECT_EQ(RequestCount(*page, std::to_string(c.final_status), "HEAD"), 1) << c.name;
  }
}

TEST_F(Detect, BothProbesNoReturnsAtOnceAndCachesNothing) {
  PageServer server;  // HEAD: 404
  server.Serve("/", 200, "text/html", "<html>plain</html>");
  const std::string target = server.URL("/");
  // The limit is asserted first, so the 2500 ms bound below proves detection returned before its
  // limit.
  ASSERT_EQ(page_->detector.Timeout(), std::chrono::nanoseconds(3'000'000'000));

  auto first = DetectOnce(page_, target);
  EXPECT_EQ(first.engine, Engine::kUnknown);
  // Both answers came in: detection did not sit out its time limit.
  EXPECT_LT(first.took, 2500ms);
  EXPECT_THAT(log_.With("Timeout while detecting"), IsEmpty());
  EXPECT_THAT(log_.With("Detected"), IsEmpty());
  EXPECT_EQ(server.Hits(kComponents), 1);
  EXPECT_EQ(server.Hits("/"), 1);

  // Nothing was cached: the next detection probes again, and a page that now
  // answers is found.
  auto second = DetectOnce(page_, target);
  EXPECT_EQ(second.engine, Engine::kUnknown);
  EXPECT_EQ(server.Hits(kComponents), 2);
  EXPECT_EQ(server.Hits("/"), 2);

  // The same server now answers the HEAD with 200; the third detection probes a third time and
  // finds Engine::kAtlassian.
  server.Serve(kComponents, 200, "application/json", "{}");
  EXPECT_EQ(DetectOnce(page_, target).engine, Engine::kAtlassian);
  EXPECT_EQ(server.Hits(kComponents), 3);
}

// ---------------------------------------------------------------------------
// The cache

TEST_F(Detect, CachedTargetMakesNoRequestAndNoLogLine) {
  PageServer server;
  server.Serve(kComponents, 200, "application/json", "{}");
  server.Serve("/", 200, "text/html", "plain");
  const std::string target = server.URL("/");
  ASSERT_EQ(DetectOnce(page_, target).engine, Engine::kAtlassian);
  // Hit counts and log size are taken after the first detection; the loop below must leave all
  // three unchanged.
  const int head = server.Hits(kComponents);
  const int get = server.Hits("/");
  const size_t lines = log_.Lines().size();

  // Even a page that has moved to the other engine keeps its first answer.
  server.Serve(kComponents, 404, "text/plain", "gone");
  server.Serve("/", 200, "text/html", "now on status.io");
  // Each pass uses a new client, so only the detector's cache can supply the earlier answer.
  for (int i = 0; i < 3; ++i) {
    auto client = CollectionClient(page_);
    EXPECT_EQ(page_->detector.Detect(target, client), Engine::kAtlassian);
  }
  EXPECT_EQ(server.Hits(kComponents), head);
  EXPECT_EQ(server.Hits("/"), get);
  EXPECT_EQ(log_.Lines().size(), lines);
}

TEST_F(Detect, CacheKeysAreTheTargetTextAsGiven) {
  PageServer server;
  server.Serve(kComponents, 200, "application/json", "{}");
  server.Serve("/", 200, "text/html", "plain");
  // Four spellings of the same root URL: empty path, slash, empty query and a fragment. Each one
  // probing again shows that the cache compares target text and does not normalize it.
  const std::vector<std::string> spellings = {server.URL(""), server.URL("/"), server.URL("/?"),
                                              server.URL("/#top")};
  int probes = 0;
  for (const auto& target : spellings) {
    EXPECT_EQ(DetectOnce(page_, target).engine, Engine::kAtlassian) << target;
    EXPECT_EQ(server.Hits(kComponents), ++probes) << target << " was taken from the cache";
    EXPECT_THAT(log_.With(DetectedLine("StatusPage.io", target)), SizeIs(1)) << target;
  }
  // Now each spelling is cached on its own.
  server.Serve(kComponents, 404, "text/plain", "gone");
  for (const auto& target : spellings) {
    EXPECT_EQ(DetectOnce(page_, target).engine, Engine::kAtlassian) << target;
  }
  EXPECT_EQ(server.Hits(kComponents), probes);
}

TEST_F(Detect, ProbesAskTheRootOfTheHostWithTheTargetsQuery) {
  PageServer server;
  server.Serve(kComponents, 404, "text/plain", "no");
  server.Serve("/", 200, "text/html", "plain");
  server.Serve("/team/status", 200, "text/html", "status.io");
  // The path is dropped and the query kept for both probes; the fragment is sent to neither.
  const std::string target = server.URL("/team/status?lang=en&v=2#part");

  EXPECT_EQ(DetectOnce(page_, target).engine, Engine::kUnknown);
  EXPECT_EQ(server.Hits(kComponents), 1);
  EXPECT_EQ(server.Hits("/"), 1);
  EXPECT_EQ(server.Hits("/team/status"), 0);
  EXPECT_EQ(server.Hits("/team/status/api/v2/components.json"), 0);
  EXPECT_EQ(server.LastQuery(kComponents), "lang=en&v=2");
  EXPECT_EQ(server.LastQuery("/"), "lang=en&v=2");
}

TEST_F(Detect, RequestLinesOfTheProbes) {
  // Every request gets 404, so both first probes say no and detection goes on to the other
  // engines' documents.
  RawServer server([](int fd, const RawRequest& r) { RawServer::Reply(fd, r, 404, "no"); });
  EXPECT_EQ(DetectOnce(page_, server.URL("/a/b/c?x=1&y=%20#frag")).engine, Engine::kUnknown);
  EXPECT_EQ(DetectOnce(page_, server.URL("/a/b/")).engine, Engine::kUnknown);
  auto requests = server.Requests();
  std::sort(requests.begin(), requests.end());
  // The first two engines' probes, then, when both say no, the other
  // engines' documents: each at the root of the host, with the query.
  std::vector<std::string> want;
  // Eight request lines per target, each wanted once without a query (from the second target) and
  // once with "?x=1&y=%20" (from the first), so 16 in all; sorting both sides ignores the order of
  // concurrent requests.
  for (const char* line : {"GET /", "GET /api/ping", "GET /api/v1/ping", "GET /api/v1/status",
                           "GET /api/v1/summary", "GET /index.json", "GET /summary.json",
                           "HEAD /api/v2/components.json"}) {
    want.push_back(line);
    want.push_back(std::string(line) + "?x=1&y=%20");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(requests, want);
}

TEST_F(Detect, TargetThatDoesNotParse) {
  // Malformed host, malformed port, unclosed IPv6 bracket, bad percent escape and a control
  // character in the path.
  const std::vector<std::string> targets = {
      "http://bad host:99x/",
      "http://127.0.0.1:80x/",
      "http://[::1/",
      "http://127.0.0.1/%zz",
      std::string("http://127.0.0.1/\x01"),
  };
  for (const auto& target : targets) {
    LogCapture log;
    auto d = DetectOnce(page_, target);
    EXPECT_EQ(d.engine, Engine::kUnknown) << target;
    EXPECT_LT(d.took, 2500ms) << target;
    auto errors = log.With("level=error msg=\"Failed to parse URL\"");
    // Two parse errors per target, each carrying an error field; no connection is tried and no
    // timeout is logged.
    EXPECT_THAT(errors, SizeIs(2)) << target;
    for (const auto& line : errors) EXPECT_THAT(line, HasSubstr("error=")) << target;
    EXPECT_THAT(log.With("Timeout"), IsEmpty()) << target;
    EXPECT_THAT(log.With("Connection error"), IsEmpty()) << target;
  }
  // No request reached the hook, so no request series exists at all.
  EXPECT_EQ(Series(GatherRequests(page_->requests), "vantel_requests_total"), SeriesMap{});
}

TEST_F(Detect, FasterProbeWinsWhenBothSayYes) {
  struct Case {
    std::string name;
    std::chrono::milliseconds head_delay;
    std::chrono::milliseconds get_delay;
    Engine want;
    std::string line;
  };
  // Both probes say yes; the 800 ms delay on one side makes the other answer first, and that
  // answer is the one cached and logged.
  const std::vector<Case> cases = {
      {"slow components document", 800ms, 0ms, Engine::kStatusIO, "Status.io"},
      {"slow front page", 0ms, 800ms, Engine::kAtlassian, "StatusPage.io"},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<Subject>();
    LogCapture log;
    PageServer server;
    // Returns a route that sleeps in the server's handler thread before answering 200 with the
    // given body.
    auto delayed = [](std::chrono::milliseconds delay, std::string body) {
      return [delay, body](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(delay);
        res.status = 200;
        res.set_content(body, "text/html");
      };
    };
    server.Route(kComponents, delayed(c.head_delay, "{}"));
    server.Route("/", delayed(c.get_delay, "powered by status.io"));
    const std::string target = server.URL("/");

    EXPECT_EQ(DetectOnce(page, target).engine, c.want) << c.name;
    EXPECT_THAT(log.With("msg=\"Detected"), SizeIs(1)) << c.name;
    EXPECT_THAT(log.With(DetectedLine(c.line, target)), SizeIs(1)) << c.name;
    // The slower answer never replaces the first one.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(DetectOnce(page, target).engine, c.want) << c.name;
    }
    // The later detections come from the cache, so each path stays at one hit even though the
    // slower probe did answer.
    EXPECT_EQ(server.Hits(kComponents), 1) << c.name;
    EXPECT_EQ(server.Hits("/"), 1) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The time limit

TEST_F(Detect, TimeLimitOfThreeSeconds) {
  // HEAD says no at once while the GET hangs for up to 20 s, so only the detector's 3 s limit can
  // end detection.
  RawServer server([&server](int fd, const RawRequest& r) {
    if (r.method == "HEAD") return RawServer::Reply(fd, r, 404, "");
    server.Hang(20s);
  });
  const std::string target = server.URL("/");
  // A 10 s attempt limit on the client keeps the client from ending the GET before the detector's
  // limit does.
  auto client = CollectionClient(page_, 10s);
  std::weak_ptr<httpclient::Client> weak = client;

  const auto start = Clock::now();
  EXPECT_EQ(page_->detector.Detect(target, client), Engine::kUnknown);
  const auto took = Clock::now() - start;
  // The 3 s limit less 100 ms of slack for clock granularity; the upper bound only rules out
  // waiting for the 10 s client.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_THAT(log_.With(kTimeoutWarning), SizeIs(1));
  EXPECT_THAT(log_.With("Detected"), IsEmpty());

  // The front page answers only now: detection has long returned, and the
  // probe's late answer changes nothing.
  client.reset();
  // The hung handler returns without replying, and the connection is closed; WaitExpired then
  // confirms the GET probe let go of the client.
  server.Release();
  ASSERT_TRUE(WaitExpired(weak));
  EXPECT_EQ(server.Count("HEAD"), 1);

  // Nothing was cached: the next detection probes again, and now that the
  // front page answers, the other engines' documents too.
  EXPECT_EQ(DetectOnce(page_, target).engine, Engine::kUnknown);
  EXPECT_EQ(server.Count("HEAD"), 2);
  // Two front-page GETs, one per detection, plus the six other-engine documents requested when the
  // second detection got no from both probes: 2 + 6 = 8.
  EXPECT_EQ(server.Count("GET"), 2 + 6);
}

TEST_F(Detect, ProbesThatDoNotAnswerInTime) {
  using Reply = std::function<void(RawServer&, int, const RawRequest&)>;
  // The 20 s cap only bounds a run whose Release never comes; DetectOnce's unblock releases it
  // first.
  const Reply hang = [](RawServer& s, int, const RawRequest&) { s.Hang(20s); };
  const Reply not_found = [](RawServer&, int fd, const RawRequest& r) {
    RawServer::Reply(fd, r, 404, "plain");
  };
  const Reply reset = [](RawServer&, int fd, const RawRequest&) { RawServer::Reset(fd); };
  struct Case {
    std::string name;
    Reply head;
    Reply get;
  };
  // Each case has at least one probe that hangs, so the 400 ms limit is always reached whatever
  // the other probe does.
  const std::vector<Case> cases = {
      {"HEAD 404, front page hangs", not_found, hang},
      {"HEAD reset, front page hangs", reset, hang},
      {"HEAD hangs, front page plain", hang, not_found},
      {"HEAD hangs, front page reset", hang, reset},
      {"both hang", hang, hang},
  };
  for (const auto& c : cases) {
    // A 400 ms limit keeps the five cases short; 390 ms below allows 10 ms of timer slack.
    auto page = std::make_shared<Subject>(400ms);
    LogCapture log;
    RawServer* self = nullptr;
    // The handler reaches the server through self, set right after construction; no request can
    // arrive before DetectOnce runs, so self is always set by then.
    RawServer server([&](int fd, const RawRequest& r) {
      (r.method == "HEAD" ? c.head : c.get)(*self, fd, r);
    });
    self = &server;
    // A 10 s attempt limit keeps the client from giving up before the detector's 400 ms limit.
    auto d = DetectOnce(page, server.URL("/"), 10s, [&server] { server.Release(); });
    EXPECT_EQ(d.engine, Engine::kUnknown) << c.name;
    EXPECT_GE(d.took, 390ms) << c.name;
    EXPECT_THAT(log.With(kTimeoutWarning), SizeIs(1)) << c.name;
    EXPECT_THAT(log.With("Detected"), IsEmpty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Probes that outlive their detection

TEST_F(Detect, YesFromHeadDoesNotWaitForTheFrontPage) {
  // Written by the server thread and read by the test, hence atomic.
  std::atomic<bool> front_page_sent{false};
  RawServer server([&](int fd, const RawRequest& r) {
    // The HEAD answers 200 at once, and the GET replies only after 2500 ms.
    if (r.method == "HEAD") return RawServer::Reply(fd, r, 200, "");
    std::this_thread::sleep_for(2500ms);
    front_page_sent = true;  // set before the reply, so the client cannot see it first
    RawServer::Reply(fd, r, 200, "<html>plain</html>");
  });
  const std::string target = server.URL("/");
  auto client = CollectionClient(page_, 10s);
  std::weak_ptr<httpclient::Client> weak = client;

  const auto start = Clock::now();
  EXPECT_EQ(page_->detector.Detect(target, client), Engine::kAtlassian);
  // Detection returned well before the 2500 ms GET could answer, so a yes from the HEAD does not
  // wait for the other probe.
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_FALSE(front_page_sent);
  EXPECT_THAT(log_.With(DetectedLine("StatusPage.io", target)), SizeIs(1));
  // The late GET response is not yet counted while its probe is still running.
  EXPECT_EQ(RequestCount(*page_, "200", "GET"), 0);

  // The front page's answer still comes, later, and is still counted.
  client.reset();
  ASSERT_TRUE(WaitExpired(weak));
  EXPECT_TRUE(front_page_sent);
  // The late response reaches the hook because page_ still lives; the weak_ptr in the hook would
  // have dropped it otherwise.
  EXPECT_EQ(RequestCount(*page_, "200", "GET"), 1);
  EXPECT_EQ(RequestCount(*page_, "200", "HEAD"), 1);
}

TEST_F(Detect, ProbeOutlivesTheCollectorAndItsClient) {
  std::atomic<bool> front_page_sent{false};
  RawServer server([&](int fd, const RawRequest& r) {
    if (r.method == "HEAD") return RawServer::Reply(fd, r, 200, "");
    std::this_thread::sleep_for(2000ms);
    front_page_sent = true;  // set before the reply, so the client cannot see it first
    // A 100000-byte body, far larger than the HEAD reply, is still on its way when both the client
    // and the Subject are gone.
    RawServer::Reply(fd, r, 200, std::string(100000, 'x'));
  });
  std::weak_ptr<Subject> weak_page;
  std::weak_ptr<httpclient::Client> weak_client;
  {
    auto page = std::make_shared<Subject>();
    auto client = CollectionClient(page, 10s);
    weak_page = page;
    weak_client = client;
    // The HEAD says yes at once, so Detect returns while the GET handler is still in its 2000 ms
    // sleep.
    EXPECT_EQ(page->detector.Detect(server.URL("/"), client), Engine::kAtlassian);
  }
  // The test holds neither any more; the GET is still under way.
  EXPECT_FALSE(front_page_sent);
  // The probe drops the client only after its GET finishes, and the Subject expires as well; the
  // check after them shows the GET was fully answered before both were gone.
  ASSERT_TRUE(WaitExpired(weak_client));
  ASSERT_TRUE(WaitExpired(weak_page));
  EXPECT_TRUE(front_page_sent);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(Detect, ManyConcurrentDetectionsOfOneUncachedTarget) {
  // The false round gives each thread its own client; the true round has all 16 detections share
  // one.
  for (bool shared_client : {false, true}) {
    auto page = std::make_shared<Subject>();
    RawServer server([](int fd, const RawRequest& r) {
      // Both probes say yes.
      RawServer::Reply(fd, r, 200, r.method == "HEAD" ? "" : "status.io");
    });
    const std::string target = server.URL("/");
    auto shared = CollectionClient(page, 5s);
    std::weak_ptr<httpclient::Client> weak_shared = shared;
    constexpr int kThreads = 16;
    // Each thread writes only its own slot, and the joins come before any read, so no lock is
    // needed.
    std::vector<Engine> results(kThreads, Engine::kUnknown);
    std::vector<std::weak_ptr<httpclient::Client>> clients(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto client = shared_client ? shared : CollectionClient(page, 5s);
        clients[i] = client;
        results[i] = page->detector.Detect(target, client);
      });
    }
    for (auto& t : threads) t.join();
    shared.reset();
    for (int i = 0; i < kThreads; ++i) {
      // Both probes say yes, so either engine is a valid winner for each racing detection.
      EXPECT_TRUE(results[i] == Engine::kAtlassian || results[i] == Engine::kStatusIO)
          << "shared client " << shared_client << ", detection " << i << ": " << static_cast<int>(results[i]);
      EXPECT_TRUE(WaitExpired(clients[i]));
    }
    ASSERT_TRUE(WaitExpired(weak_shared));

    // One answer is cached now, and it is served without a request.
    const int accepted = server.Accepted();
    auto client = CollectionClient(page);
    const Engine cached = page->detector.Detect(target, client);
    EXPECT_TRUE(cached == Engine::kAtlassian || cached == Engine::kStatusIO);
    // The first cached answer holds for every later call on the same client, with no new
    // connection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(page->detector.Detect(target, client), cached);
    EXPECT_EQ(server.Accepted(), accepted);
    // Every probe that was answered went through the hook.
    EXPECT_EQ(RequestCount(*page, "200", "HEAD") + RequestCount(*page, "200", "GET"),
              static_cast<double>(server.Requests().size()));
  }
}

TEST_F(Detect, ConcurrentDetectionsOfDifferentTargetsAreEachCached) {
  std::atomic<bool> moved{false};
  // While moved is false, every HEAD says yes; every GET gets 404 with a body that never names the
  // service.
  RawServer server([&moved](int fd, const RawRequest& r) {
    RawServer::Reply(fd, r, r.method == "HEAD" && !moved ? 200 : 404, "plain");
  });
  constexpr int kThreads = 12;
  std::vector<Engine> results(kThreads, Engine::kUnknown);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Twelve distinct paths give twelve cache keys, yet every HEAD goes to the same components
      // document at the host's root.
      results[i] = DetectOnce(page_, server.URL("/page" + std::to_string(i))).engine;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], Engine::kAtlassian) << i;
  // Exactly one HEAD per target: concurrent detections of different targets do not share or skip
  // probes.
  EXPECT_EQ(server.Count("HEAD"), kThreads);
  EXPECT_THAT(log_.With("msg=\"Detected StatusPage.io page"), SizeIs(kThreads));

  // HEAD now says no, so a fresh probe of any target would now come back Engine::kUnknown.
  moved = true;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(DetectOnce(page_, server.URL("/page" + std::to_string(i))).engine,
              Engine::kAtlassian)
        << i;
  }
  // No new HEAD was sent, so all twelve answers came from the cache.
  EXPECT_EQ(server.Count("HEAD"), kThreads);
}

}  // namespace
}  // namespace metrics::testing
