#pragma once

#include <string>

#include "utils/error.h"

namespace exporter {

// The run sequence: start-up logging, set-up, serving until a stop signal or
// a serving failure, graceful stop. Returns the serving error, if any.
utils::MaybeError Run(const std::string& name, const std::string& version, int argc, char** argv);

// Registers the command-line options and the collectors, in help order.
void RegisterAtLoad();

}  // namespace exporter
