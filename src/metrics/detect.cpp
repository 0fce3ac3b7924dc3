// Engine detection: the per-URL cache, then two concurrent probes whose
// answers are awaited for a bounded time.

#include <condition_variable>
#include <deque>
#include <thread>

#include "logger/logger.h"
#include "metrics/statuspage.h"
#include "metrics/url.h"

namespace metrics {
namespace {

// Room for both probes' answers, so a probe never waits to deliver one, even
// after detection has stopped reading.
class AnswerQueue {
 public:
  void Put(EngineType e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(e);
    }
    cv_.notify_one();
  }

  // False when the deadline passed first.
  bool Take(std::chrono::steady_clock::time_point deadline, EngineType* out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return !answers_.empty(); })) return false;
    *out = answers_.front();
    answers_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EngineType> answers_;
};

// The name of the Status.io service as it appears on its pages.
constexpr std::string_view kStatusIOName = "status.io";

}  // namespace

EngineType StatusPage::detectStatusPageType(const std::string& target,
                                            const std::shared_ptr<httpclient::Client>& client) {
  {
    std::lock_guard<std::mutex> lock(bufferMu_);
    if (auto it = statusPageTypesBuffer.find(target); it != statusPageTypesBuffer.end()) {
      return it->second;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + detectionTimeout;
  auto queue = std::make_shared<AnswerQueue>();
  auto self = shared_from_this();
  // The probes own what they touch: they may outlive this detection.
  std::thread([self, target, client, queue] {
    queue->Put(self->isStatusPageIOPage(target, *client) ? AtlassianStatusPage : Unknown);
  }).detach();
  std::thread([self, target, client, queue] {
    queue->Put(self->isStatusIOPage(target, *client) ? StatusIO : Unknown);
  }).detach();

  EngineType result = Unknown;
  for (int i = 0; i < 2 && result == Unknown; ++i) {
    EngineType answer;
    if (!queue->Take(deadline, &answer)) {
      logger::Warn("Timeout while detecting status page type");
      return Unknown;
    }
    result = answer;
  }
  if (result == Unknown) return Unknown;
  {
    std::lock_guard<std::mutex> lock(bufferMu_);
    statusPageTypesBuffer[target] = result;
  }
  logger::Info(result == AtlassianStatusPage ? "Detected StatusPage.io page" : "Detected Status.io page",
               "url", TargetText(target));
  return result;
}

bool StatusPage::isStatusPageIOPage(const std::string& target, httpclient::Client& client) {
  auto url = WithPath(target, "/api/v2/components.json");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.error()}}, "Failed to parse URL");
    return false;
  }
  auto res = client.Head(*url);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.error()}},
                  "Connection error checking if page is StatusPage.io page");
    return false;
  }
  return res->status >= 200 && res->status <= 299;
}

bool StatusPage::isStatusIOPage(const std::string& target, httpclient::Client& client) {
  auto url = WithPath(target, "/");
  if (!url) {
    logger::Error(logger::Fields{{"error", url.error()}}, "Failed to parse URL");
    return false;
  }
  auto res = client.Get(*url);
  if (!res) {
    logger::Debug(logger::Fields{{"error", res.error()}},
                  "Connection error checking if page is Status.io page");
    return false;
  }
  return res->body.find(kStatusIOName) != std::string::npos;
}

}  // namespace metrics
