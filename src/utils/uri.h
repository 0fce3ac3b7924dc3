#pragma once

#include <string_view>

#include "utils/error.h"

namespace utils {

// Checks a text as the target of an HTTP request (an absolute URI, or an
// absolute path) whose scheme, compared in lower case, is http or https.
// Errors: "invalid URI format: <parser error>" and "unsupported scheme: <s>"
// (empty for a path).
MaybeError ValidateURI(std::string_view uri);

}  // namespace utils
