#include "metrics/detect.h"

#include <condition_variable>
#include <deque>
#include <utility>
#include <algorithm>
#include <thread>

#include "logger/logger.h"
#include "metrics/engines.h"
#include "metrics/labels.h"
#include "utils/url.h"
#include "utils/waiting.h"

namespace metrics {
namespace {

// Room for both probes' answers, so a probe never waits to deliver one, even
// after detection has stopped reading.
class AnswerQueue {
 public:
  void Put(Engine e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(e);
    }
    cv_.notify_one();
  }

  // False when the deadline passed first.
  bool Take(std::chrono::steady_clock::time_point deadline, Engine* out) {
    utils::Waiting waiting;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return !answers_.empty(); })) return false;
    *out = answers_.front();
    answers_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Engine> answers_;
};

// How long a probe's requests may run past detection's wait.
constexpr auto kProbeGrace = std::chrono::milliseconds(250);

// The name of the Status.io service as it appears on its pages.
constexpr std::string_view kStatusIOName = "status.io";

}  // namespace

std::optional<Engine> MapEngineCache::Find(const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = engines_.find(target); it != engines_.end()) return it->second;
  return std::nullopt;
}

void MapEngineCache::Keep(const std::string& target, Engine engine) {
  std::lock_guard<std::mutex> lock(mu_);
  engines_[target] = engine;
}

// The turns of the detections whose probes run. A turn is a shared handle:
// it ends when the detection and both its probes have let go of it.
struct Detector::Turns {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  // Held by a detection and its probes; the turn ends with the last holder.
  struct Turn {
    explicit Turn(std::shared_ptr<Turns> t) : turns(std::move(t)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        std::lock_guard<std::mutex> lock(turns->mu);
        --turns->running;
      }
      turns->cv.notify_one();
    }
    const std::shared_ptr<Turns> turns;
  };

  // A turn, or none when none came before `until`.
  static std::shared_ptr<Turn> Take(const std::shared_ptr<Turns>& turns,
                                    std::chrono::steady_clock::time_point until) {
    utils::Waiting waiting;
    std::unique_lock<std::mutex> lock(turns->mu);
    if (!turns->cv.wait_until(lock, until,
                              [&] { return turns->running < kMaxConcurrentDetections; })) {
      return nullptr;
    }
    ++turns->running;
    lock.unlock();
    return std::make_shared<Turn>(turns);
  }
};

Detector::Detector(std::chrono::nanoseconds timeout, EngineCache* cache)
    : timeout_(timeout),
      cache_(cache != nullptr ? cache : &own_cache_),
      turns_(std::make_shared<Turns>()) {}

Engine Detector::Detect(const std::string& target,
                        const std::shared_ptr<httpclient::Client>& client, Deadline deadline,
                        bool* from_cache) {
  if (from_cache != nullptr) *from_cache = false;
  if (auto cached = cache_->Find(target)) {
    if (from_cache != nullptr) *from_cache = true;
    return *cached;
  }
  // Vendors with feeds of their own are known by their host.
  if (auto known = EngineOfHost(target)) {
    cache_->Keep(target, *known);
    logger::Info(logger::Fields{{"url", TargetText(target)}, {"engine", std::string(EngineName(*known))}},
                 "Detected status page engine");
    return *known;
  }
  const auto now = std::chrono::steady_clock::now();
  deadline = std::min(deadline, client->Deadline());
  const auto wait_until = deadline - now < timeout_ ? deadline : now + timeout_;
  auto turn = Turns::Take(turns_, wait_until);
  if (!turn) {
    logger::Warn("Timeout while detecting status page type");
    return Engine::kUnknown;
  }
  auto queue = std::make_shared<AnswerQueue>();
  // A little past the wait, so that a probe cut short reads as the
  // time-out it is rather than as a "no".
  const auto probes_until = wait_until + kProbeGrace;
  std::thread([target, client, queue, turn, probes_until] {
    queue->Put(LooksLikeAtlassianStatuspage(target, *client, probes_until) ? Engine::kAtlassian
                                                                            : Engine::kUnknown);
  }).detach();
  std::thread([target, client, queue, turn, probes_until] {
    queue->Put(LooksLikeStatusIO(target, *client, probes_until) ? Engine::kStatusIO
                                                                 : Engine::kUnknown);
  }).detach();

  Engine result = Engine::kUnknown;
  for (int i = 0; i < 2 && result == Engine::kUnknown; ++i) {
    Engine answer;
    if (!queue->Take(wait_until, &answer)) {
      logger::Warn("Timeout while detecting status page type");
      return Engine::kUnknown;
    }
    result = answer;
  }
  if (result != Engine::kUnknown) {
    cache_->Keep(target, result);
    logger::Info(result == Engine::kAtlassian ? "Detected StatusPage.io page"
                                              : "Detected Status.io page",
                 "url", TargetText(target));
    return result;
  }

  // Neither of the two: the other engines' documents, asked in two lanes
  // at once (never more than two requests to the host at a time), within
  // the same wait.
  static const std::vector<std::vector<Engine>> kLanes = {
      {Engine::kIncidentIO, Engine::kInstatus, Engine::kCachet},
      {Engine::kBetterStack, Engine::kSorry},
  };
  for (const auto& lane : kLanes) {
    std::thread([target, client, queue, turn, probes_until, lane] {
      for (Engine e : lane) {
        if (std::chrono::steady_clock::now() >= probes_until) break;
        if (LooksLike(e, target, *client, probes_until)) {
          queue->Put(e);
          return;
        }
      }
      queue->Put(Engine::kUnknown);
    }).detach();
  }
  turn.reset();  // the probes hold it now
  for (std::size_t i = 0; i < kLanes.size() && result == Engine::kUnknown; ++i) {
    Engine answer;
    if (!queue->Take(wait_until, &answer)) {
      logger::Warn("Timeout while detecting status page type");
      return Engine::kUnknown;
    }
    result = answer;
  }
  if (result == Engine::kUnknown) return Engine::kUnknown;
  cache_->Keep(target, result);
  logger::Info(logger::Fields{{"url", TargetText(target)}, {"engine", std::string(EngineName(result))}},
               "Detected status page engine");
  return result;
}

bool LooksLike(Engine engine, const std::string& target, httpclient::Client& client,
               Deadline until) {
  const char* path = nullptr;
  switch (engine) {
    case Engine::kIncidentIO:
      path = "/api/v1/summary";
      break;
    case Engine::kInstatus:
      path = "/summary.json";
      break;
    case Engine::kBetterStack:
      path = "/index.json";
      break;
    case Engine::kSorry:
      path = "/api/v1/status";
      break;
    case Engine::kCachet:
      path = "/api/v1/ping";
      break;
    default:
      return false;
  }
  auto ask = [&](const char* p) -> std::optional<std::string> {
    auto url = utils::WithPath(target, p);
    if (!url) return std::nullopt;
    httpclient::Request req{httpclient::Method::kGet, *url, 0};
    req.deadline = until;
    auto res = client.Do(req);
    if (!res || res->status < 200 || res->status > 299) return std::nullopt;
    return std::move(res->body);
  };
  auto body = ask(path);
  switch (engine) {
    case Engine::kIncidentIO:
      return body && DecodeIncidentIO(*body);
    case Engine::kInstatus: {
      if (!body) return false;
      // An upper-case page state tells Instatus from look-alikes.
      if (!DecodeInstatus(*body)) return false;
      return body->find("\"UP\"") != std::string::npos ||
             body->find("\"HASISSUES\"") != std::string::npos ||
             body->find("\"UNDERMAINTENANCE\"") != std::string::npos;
    }
    case Engine::kBetterStack:
      return body && DecodeBetterStack(*body);
    case Engine::kSorry: {
      PageReading r;
      return body && DecodeSorryStatus(*body, r).Ok();
    }
    case Engine::kCachet:
      if (body && body->find("Pong!") != std::string::npos) return true;
      body = ask("/api/ping");  // 3.x
      return body && body->find("Pong") != std::string::npos;
    default:
      return false;
  }
}

bool LooksLikeAtlassianStatuspage(const std::string& target, httpclient::Client& client,
                                  Deadline until) {
  auto url = utils::WithPath(target, "/api/v2/components.json");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.Error()}}, "Failed to parse URL");
    return false;
  }
  httpclient::Request req{httpclient::Method::kHead, *url, 0};
  req.deadline = until;
  auto res = client.Do(req);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.Error()}},
                  "Connection error checking if page is StatusPage.io page");
    return false;
  }
  return res->status >= 200 && res->status <= 299;
}

bool LooksLikeStatusIO(const std::string& target, httpclient::Client& client, Deadline until) {
  auto url = utils::WithPath(target, "/");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.Error()}}, "Failed to parse URL");
    return false;
  }
  httpclient::Request req{httpclient::Method::kGet, *url, 0};
  req.deadline = until;
  auto res = client.Do(req);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.Error()}},
                  "Connection error checking if page is Status.io page");
    return false;
  }
  return res->body.find(kStatusIOName) != std::string::npos;
}

}  // namespace metrics
