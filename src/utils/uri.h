#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// Checks a text as the target of an HTTP request (an absolute URI, or an
// absolute path) whose scheme, compared in lower case, is http or https.
// Errors: "invalid URI format: <parser error>" and "unsupported scheme: <s>"
// (empty for a path).
Status ValidateURI(std::string_view uri);

// The URL with the password of its user information replaced by "xxxxx",
// for logs and labels; a URL without a password comes back unchanged. Works
// on the text, so it also covers URLs that do not parse.
std::string RedactPassword(std::string_view url);

}  // namespace utils
