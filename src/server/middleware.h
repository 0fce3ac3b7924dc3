#pragma once

// The request chain: steps that run, in the order they were added, before
// the routed handler of every request. A step that fails a request sets the
// record's error and has then written the whole reply itself; the request
// ends there, with no later step and no routed handler.

#include "server/http_message.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ratelimit/ratelimit.h"
#include "server/router.h"
#include "utils/error.h"

namespace server {

struct Request;

// One step of the chain.
using HandlerFunc = std::function<void(Request&)>;

// What a step sees of one request.
struct Request {
  const HttpRequest& request;
  HttpResponse& response;
  utils::Status error;
  std::span<const HandlerFunc> handlers;

  // The error reply: Content-Type "text/html" (replacing any earlier one),
  // `status`, and the text of `error` as the whole body, without a line end.
  // `error` must be set.
  void Fail(int status);
};

class Chain {
 public:
  // Appends a step. Only during set-up: the chain is read, unlocked, while
  // serving. An empty function is not a step and is ignored.
  void Use(HandlerFunc step);

  // Runs the steps for one request. False when a step failed it; its reply
  // is then complete and nothing else may answer.
  bool Run(const HttpRequest& req, HttpResponse& res) const;

  // A handler that runs the steps and then `next`, unless a step failed the
  // request. It refers to this chain, which must outlive it; steps added
  // later are seen.
  Handler Then(Handler next) const;

  size_t Size() const { return handlers_.size(); }

 private:
  std::vector<HandlerFunc> handlers_;
};

// The rate-limit step over a limiter of `size` tokens refilled one per
// `interval`. When the limiter cannot be built the error is logged and there
// is no step; the service then runs without a limit.
// A refused request gets 429 with Retry-After (the refill interval, in whole
// seconds) and is told to `on_refused`.
std::optional<HandlerFunc> Ratelimit(std::chrono::nanoseconds interval, int64_t size,
                                     std::function<void()> on_refused = {});

// The same step over a limiter the caller built.
HandlerFunc RatelimitStep(std::shared_ptr<ratelimit::RateLimiter> limiter,
                          std::chrono::nanoseconds interval = std::chrono::seconds(1),
                          std::function<void()> on_refused = {});

}  // namespace server
