#include "server/middleware.h"

#include "logger/logger.h"

namespace server {

void Request::Fail(int status) {
  // The reply names text/html alone, whatever a step set before.
  response.headers.erase("Content-Type");
  response.status = status;
  response.SetContent(error.Ok() ? std::string() : error.Error().Text(), "text/html");
}

void Chain::Use(HandlerFunc step) {
  if (step) handlers_.push_back(std::move(step));
}

bool Chain::Run(const HttpRequest& req, HttpResponse& res) const {
  if (handlers_.empty()) return true;
  Request record{req, res, utils::Status(), handlers_};
  for (const HandlerFunc& step : handlers_) {
    step(record);
    if (!record.error.Ok()) return false;
  }
  return true;
}

Handler Chain::Then(Handler next) const {
  return [this, next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    if (Run(req, res) && next) next(req, res);
  };
}

HandlerFunc RatelimitStep(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto status = limiter->Get(); !status.Ok()) {
      r.error = std::move(status);
      r.Fail(429);
    }
  };
}

std::optional<HandlerFunc> Ratelimit(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = ratelimit::RateLimiter::Create(interval, size);
  if (!limiter) {
    logger::Errorf("ratelimit middleware init error: %v", limiter.Error());
    return std::nullopt;
  }
  return RatelimitStep(std::move(*limiter));
}

}  // namespace server
