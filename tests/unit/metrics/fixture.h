#pragma once

// What the readers' tests share: a page server on loopback, a client as a
// collection builds it (with faster failure settings where a test asks), the
// log lines written meanwhile, and the gathered series as plain maps.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "logger/internal.h"
#include "logger/writer.h"
#include "metrics/targets.h"
#include "metrics/reading.h"
#include "metrics/request_metrics.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "prom/text.h"

namespace metrics::testing {

using namespace std::chrono_literals;

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VANTEL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An HTTP server on 127.0.0.1 and a free port. Routes can change while it
// runs; a path without a route answers 404.
class PageServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  PageServer() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++hits_[req.path];
        queries_[req.path] = req.params.empty() ? std::string() : RawQuery(req.target);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
      }
    };
    server_.Get(R"(.*)", dispatch);
    server_.set_keep_alive_max_count(100);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not started listening would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PageServer() {
    // Kept connections would hold the server's stop for its keep-alive time.
    httpclient::CloseIdleConnections();
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void Route(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(handler);
  }
  // Answers `path` with a fixed reply; an empty content type sends none.
  void Serve(const std::string& path, int status, std::string content_type, std::string body) {
    Route(path, [status, content_type, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.body = body;
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
    });
  }

  int Hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string LastQuery(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queries_.find(path);
    return it == queries_.end() ? std::string() : it->second;
  }

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static std::string RawQuery(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> queries_;
};

// Client settings for tests: failing attempts are not repeated unless a test
// asks, waits between attempts are skipped, and nothing is reported.
inline httpclient::Options QuietClientOptions(std::chrono::milliseconds attempt_timeout = 2000ms,
                                              int retries = 0) {
  httpclient::Options options;
  options.attempt_timeout = attempt_timeout;
  options.retry_count = retries;
  options.report = [](std::string_view) {};
  options.sleep = [](std::chrono::nanoseconds) {};
  return options;
}

// A client as a collection makes it, with its hook feeding the request
// metrics.
inline std::shared_ptr<httpclient::Client> MakeClient(
    const std::shared_ptr<RequestMetrics>& requests,
    std::chrono::milliseconds attempt_timeout = 2000ms, int retries = 0) {
  auto client = httpclient::Client::Create(QuietClientOptions(attempt_timeout, retries));
  if (!client) throw std::runtime_error(client.Error().Text());
  (*client)->OnAfterResponse(
      [requests](const httpclient::Request& req, const httpclient::Response& res) {
        requests->Observe(req, res);
      });
  return *client;
}

// Collects the logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<Capture>()) {
    logger::detail::SetOutputForTesting(writer_);
    logger::SetLevel(logger::Level::kDebug);
  }
  ~LogCapture() {
    logger::detail::SetOutputForTesting(nullptr);
    logger::SetLevel(logger::Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(writer_->mu);
    return writer_->lines;
  }
  // The lines that contain `text`.
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct Capture : logger::Writer {
    logger::WriteResult Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(data);
      return {static_cast<int64_t>(data.size()), {}};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Capture> writer_;
};

// The series of one family, keyed by their labels in name order
// ("component=API,service=Acme,status_page_url=http://...").
using SeriesMap = std::map<std::string, double>;

// What a gathering makes of families written on their own.
template <typename Written>
prom::Gathered GatherOf(Written&& written) {
  prom::Sink sink;
  sink.Write(std::forward<Written>(written));
  return sink.Finish();
}

inline prom::Gathered GatherRequests(const RequestMetrics& requests) {
  prom::Sink sink;
  requests.Write(sink);
  return sink.Finish();
}

// What a collection does around one reader, for the readers' tests: a client
// that feeds the request metrics, the publishing step, and the count of
// parse failures.
class ReaderHarness {
 public:
  using Reader = utils::Result<PageReading> (*)(const ReadContext&);
  explicit ReaderHarness(Reader reader) : reader_(reader) {}

  // One read through `client`; a reading is published into `sink`.
  utils::Status ReadInto(const std::string& target, httpclient::Client& client,
                         prom::Sink& sink) {
    auto reading = reader_(ReadContext{target, client});
    if (!reading) {
      if (reading.Error().Is(utils::ErrorKind::kParse)) ++parse_failures_;
      return reading.Error();
    }
    parse_failures_ += static_cast<int>(reading->parse_failures);
    gauges_.Collecting(target);
    gauges_.Publish(target, *reading);
    gauges_.WriteStatus(sink);
    return {};
  }

  // One read with a fresh client; what it published.
  prom::Gathered Read(const std::string& target, utils::Status* status = nullptr,
                      std::chrono::milliseconds timeout = 2000ms) {
    auto client = MakeClient(requests_, timeout);
    prom::Sink sink;
    auto read = ReadInto(target, *client, sink);
    if (status != nullptr) *status = read;
    return sink.Finish();
  }

  const std::shared_ptr<RequestMetrics>& Requests() const { return requests_; }
  // The request metrics and the status gauges as they stand.
  prom::Gathered RequestsGathered() const { return GatherRequests(*requests_); }
  prom::Gathered Gauges() const {
    prom::Sink sink;
    gauges_.WriteStatus(sink);
    return sink.Finish();
  }
  int ParseFailures() const { return parse_failures_; }

 private:
  Reader reader_;
  std::shared_ptr<RequestMetrics> requests_ = std::make_shared<RequestMetrics>("");
  // Unbounded: a harness keeps every page it read.
  Targets gauges_{TargetLimits{0, {}}};
  std::atomic<int> parse_failures_{0};
};

inline SeriesMap Series(const prom::Gathered& gathered, std::string_view family) {
  SeriesMap out;
  for (const auto& f : gathered.families) {
    if (f->name != family) continue;
    for (const auto& m : f->metric) {
      std::vector<std::pair<std::string, std::string>> labels;
      for (const auto& l : m.label) labels.emplace_back(l.name, l.value);
      std::sort(labels.begin(), labels.end());
      std::string key;
      for (const auto& [k, v] : labels) {
        if (!key.empty()) key += ",";
        key += k + "=" + v;
      }
      double v = f->type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      out[key] = v;
    }
  }
  return out;
}

inline bool HasFamily(const prom::Gathered& gathered, std::string_view family) {
  for (const auto& f : gathered.families) {
    if (f->name == family) return true;
  }
  return false;
}

inline std::string ComponentKey(std::string_view component, std::string_view service,
                                std::string_view url) {
  return "component=" + std::string(component) + ",service=" + std::string(service) +
         ",status_page_url=" + std::string(url);
}

inline std::string OverallKey(std::string_view service, std::string_view url) {
  return "service=" + std::string(service) + ",status_page_url=" + std::string(url);
}

}  // namespace metrics::testing
