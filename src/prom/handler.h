#pragma once

// The exposition handler shared by the metrics path and /probe: gather,
// negotiate format and compression, encode.

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/negotiate.h"
#include "prom/registry.h"

namespace prom {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, in pieces sent one after another. A large family that has not
  // changed since the last scrape goes out from the text kept with it rather
  // than being copied into every reply.
  std::vector<std::shared_ptr<const std::string>> parts;

  // The pieces joined, and their total size.
  std::string Body() const;
  size_t BodySize() const;

  // The value of the first header named `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

// Gathers `reg` and builds the reply.
// `accept` and `accept_encoding` are the request's headers, empty when
// absent; several Accept-Encoding headers may be passed joined with ", ".
Reply Serve(const Registry& reg, std::string_view accept,
            std::string_view accept_encoding);

// The same for a gathering already made.
Reply ServeGathered(const Gathered& gathered, std::string_view accept,
                    std::string_view accept_encoding);

// The families in `format`.
std::string Encode(Format format,
                   const std::vector<prometheus::MetricFamily>& families);
std::string Encode(Format format, const std::vector<GatheredFamily>& families);

}  // namespace prom
