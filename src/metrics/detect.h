#pragma once

// Which engine serves a status page: asked of the page once, by two probes
// racing under a time limit, and remembered for the life of the process.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "httpclient/client.h"
#include "metrics/reading.h"

namespace metrics {

class Detector {
 public:
  // `timeout` bounds how long detection waits for the probes' answers.
  explicit Detector(std::chrono::nanoseconds timeout = std::chrono::seconds(3));
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // The engine of `target`: from the cache, else from both probes at once,
  // through `client`. The first probe to say yes decides; Unknown when
  // neither does before the time limit or `deadline`, whichever comes first.
  // Only recognised engines are cached. The probes own what they use, so
  // they may finish after this returns.
  Engine Detect(const std::string& target, const std::shared_ptr<httpclient::Client>& client,
                Deadline deadline = kNoDeadline);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  const std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::map<std::string, Engine> cache_;
};

// The two probes. Atlassian Statuspage serves its components document (a HEAD
// of it answers 2xx); a Status.io front page names Status.io.
bool LooksLikeAtlassianStatuspage(const std::string& target, httpclient::Client& client);
bool LooksLikeStatusIO(const std::string& target, httpclient::Client& client);

}  // namespace metrics
