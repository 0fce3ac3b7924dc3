#pragma once

#include "prom/registry.h"

namespace server {

// The build-information gauge of probe replies:
// vantel_build_info{checksum="",path="vantel",version="(devel)"} 1.
class BuildInfoCollector : public prom::Collector {
 public:
  void Collect(prom::Sink& sink) override;
};

}  // namespace server
