#include "metrics/detect.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "logger/logger.h"
#include "metrics/labels.h"
#include "utils/url.h"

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

// The name of the Status.io service as it appears on its pages.
constexpr std::string_view kStatusIOName = "status.io";

}  // namespace

Detector::Detector(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

Engine Detector::Detect(const std::string& target,
                        const std::shared_ptr<httpclient::Client>& client, Deadline deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(target); it != cache_.end()) return it->second;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto wait_until = deadline - now < timeout_ ? deadline : now + timeout_;
  auto queue = std::make_shared<AnswerQueue>();
  std::thread([target, client, queue] {
    queue->Put(LooksLikeAtlassianStatuspage(target, *client) ? Engine::kAtlassian
                                                              : Engine::kUnknown);
  }).detach();
  std::thread([target, client, queue] {
    queue->Put(LooksLikeStatusIO(target, *client) ? Engine::kStatusIO : Engine::kUnknown);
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
  if (result == Engine::kUnknown) return Engine::kUnknown;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cache_[target] = result;
  }
  logger::Info(result == Engine::kAtlassian ? "Detected StatusPage.io page"
                                            : "Detected Status.io page",
               "url", TargetText(target));
  return result;
}

bool LooksLikeAtlassianStatuspage(const std::string& target, httpclient::Client& client) {
  auto url = utils::WithPath(target, "/api/v2/components.json");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.Error()}}, "Failed to parse URL");
    return false;
  }
  auto res = client.Head(*url);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.Error()}},
                  "Connection error checking if page is StatusPage.io page");
    return false;
  }
  return res->status >= 200 && res->status <= 299;
}

bool LooksLikeStatusIO(const std::string& target, httpclient::Client& client) {
  auto url = utils::WithPath(target, "/");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.Error()}}, "Failed to parse URL");
    return false;
  }
  auto res = client.Get(*url);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.Error()}},
                  "Connection error checking if page is Status.io page");
    return false;
  }
  return res->body.find(kStatusIOName) != std::string::npos;
}

}  // namespace metrics
