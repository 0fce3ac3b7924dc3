#pragma once

// Which engine serves a status page: asked of the page once, by two probes
// racing under a time limit, and remembered in an engine cache.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "metrics/reading.h"

namespace metrics {

// Where detection answers are remembered.
class EngineCache {
 public:
  virtual ~EngineCache() = default;
  virtual std::optional<Engine> Find(const std::string& target) = 0;
  virtual void Keep(const std::string& target, Engine engine) = 0;
};

// An engine cache that remembers every answer for the life of the process.
class MapEngineCache : public EngineCache {
 public:
  std::optional<Engine> Find(const std::string& target) override;
  void Keep(const std::string& target, Engine engine) override;

 private:
  std::mutex mu_;
  std::map<std::string, Engine> engines_;
};

// Detections whose probes may run at once in a process. The probes of one
// detection never outlive its wait, so this bounds the threads a flood of
// new targets can start; a detection beyond it waits for a turn within its
// own wait.
inline constexpr int kMaxConcurrentDetections = 64;

class Detector {
 public:
  // `timeout` bounds how long detection waits for the probes' answers.
  // Answers go into `cache`, or into a cache of the detector's own.
  explicit Detector(std::chrono::nanoseconds timeout = std::chrono::seconds(3),
                    EngineCache* cache = nullptr);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The engine of `target`: from the cache, else from both probes at once,
  // through `client`. The first probe to say yes decides; Unknown when
  // neither does before the time limit or `deadline` (or the client's
  // deadline), whichever comes first. Only recognised engines are cached.
  // The probes own what they use, so they may finish after this returns,
  // but their requests end by the time this stopped waiting.
  // `from_cache` tells whether the answer came from the cache.
  Engine Detect(const std::string& target, const std::shared_ptr<httpclient::Client>& client,
                Deadline deadline = kNoDeadline, bool* from_cache = nullptr);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  struct Turns;

  const std::chrono::nanoseconds timeout_;
  MapEngineCache own_cache_;
  EngineCache* const cache_;
  // Shared with the probes, which hold their detection's turn to the end.
  const std::shared_ptr<Turns> turns_;
};

// The two probes. Atlassian Statuspage serves its components document (a HEAD
// of it answers 2xx); a Status.io front page names Status.io.
// Whether the page serves the document of `engine` (one of the engines
// beyond the first two) in its shape. No request runs past `until`.
bool LooksLike(Engine engine, const std::string& target, httpclient::Client& client,
               Deadline until = kNoDeadline);

// Neither request runs past `until`.
bool LooksLikeAtlassianStatuspage(const std::string& target, httpclient::Client& client,
                                  Deadline until = kNoDeadline);
bool LooksLikeStatusIO(const std::string& target, httpclient::Client& client,
                       Deadline until = kNoDeadline);

}  // namespace metrics
