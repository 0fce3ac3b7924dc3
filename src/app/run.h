#pragma once

#include <string>

#include "utils/error.h"

namespace app {

// The run sequence: start-up logging, the command line, set-up, serving
// until a stop signal or a serving failure, graceful stop. Returns the
// set-up or serving error, if any.
utils::Status Run(const std::string& name, const std::string& version, int argc, char** argv);

}  // namespace app
