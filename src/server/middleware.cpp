/*
 * Runs an ordered list of steps before a routed handler, with one Request record shared by all
 * steps of a request. It also builds the rate-limit step, which refuses requests with 429.
 */
#include "server/middleware.h"

#include <algorithm>
#include <string>

#include "logger/logger.h"

namespace server {

void Request::Fail(int status) {
  // The reply names text/html alone, whatever a step set before.
  response.headers.erase("Content-Type");
  response.status = status;
  response.SetContent(error.Ok() ? std::string() : error.Error().Text(), "text/html");
}

void Chain::Use(HandlerFunc step) {
  // Because empty functions are dropped, Run never calls an empty std::function.
  if (step) handlers_.push_back(std::move(step));
}

bool Chain::Run(const HttpRequest& req, HttpResponse& res) const {
  // With no steps, no record is built and the request always passes.
  if (handlers_.empty()) return true;
  Request record{req, res, utils::Status(), handlers_};
  for (const HandlerFunc& step : handlers_) {
    step(record);
    // The error is checked after every step, so the first failure ends the run.
    if (!record.error.Ok()) return false;
  }
  return true;
}

Handler Chain::Then(Handler next) const {
  return [this, next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    if (Run(req, res) && next) next(req, res);
  };
}

// The interval is rounded up to whole seconds, at least one: 1500ms gives "2", while 200ms and 0
// give "1".
HandlerFunc RatelimitStep(std::shared_ptr<ratelimit::RateLimiter> limiter,
                          std::chrono::nanoseconds interval, std::function<void()> on_refused) {
  // The wait until the next token, at least a second.
  const auto seconds = std::max<int64_t>(
      1, std::chrono::ceil<std::chrono::seconds>(interval).count());
  return [limiter = std::move(limiter), retry = std::to_string(seconds),
          on_refused = std::move(on_refused)](Request& r) {
    if (auto status = limiter->Get(); !status.Ok()) {
      r.error = std::move(status);
      r.Fail(429);
      r.response.SetHeader("Retry-After", retry);
      if (on_refused) on_refused();
    }
  };
}

std::optional<HandlerFunc> Ratelimit(std::chrono::nanoseconds interval, int64_t size,
                                     std::function<void()> on_refused) {
  auto limiter = ratelimit::RateLimiter::Create(interval, size);
  if (!limiter) {
    logger::Errorf("ratelimit middleware init error: %v", limiter.Error());
    return std::nullopt;
  }
  return RatelimitStep(std::move(*limiter), interval, std::move(on_refused));
}

}  // namespace server
