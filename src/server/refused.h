#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "prom/registry.h"

namespace server {

// Requests refused because a limit was reached, by the limit:
// vantel_web_refused_requests_total{reason}. Every reason is written, from 0,
// so that a rate over it needs no series to appear first.
class RefusedCollector : public prom::Collector {
 public:
  enum Reason { kMaxRequests, kMaxConnections, kRateLimit, kReasons };

  void Count(Reason reason) { counts_[reason].fetch_add(1, std::memory_order_relaxed); }
  // For a reason given by name; an unknown name is not counted.
  void Count(std::string_view reason);
  void Collect(prom::Sink& sink) override;

 private:
  std::array<std::atomic<uint64_t>, kReasons> counts_{};
};

}  // namespace server
