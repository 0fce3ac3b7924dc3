#include "server/middleware.h"

#include "logger/logger.h"

namespace server {

void Request::Fail(int status) {
  // The reply names text/html alone, whatever a step set before.
  ResponseWriter.headers.erase("Content-Type");
  ResponseWriter.status = status;
  ResponseWriter.set_content(Error.Ok() ? std::string() : Error.Error().Text(), "text/html");
}

void Chain::Use(HandlerFunc step) {
  if (step) handlers.push_back(std::move(step));
}

bool Chain::Run(const httplib::Request& req, httplib::Response& res) const {
  if (handlers.empty()) return true;
  Request record{req, res, utils::Status(), handlers};
  for (const HandlerFunc& step : handlers) {
    step(record);
    if (!record.Error.Ok()) return false;
  }
  return true;
}

Handler Chain::Then(Handler next) const {
  return [this, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    if (Run(req, res) && next) next(req, res);
  };
}

HandlerFunc RatelimitStep(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto status = limiter->Get(); !status.Ok()) {
      r.Error = std::move(status);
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
