#pragma once

// The health document of /healthz: a small JSON object saying the service is
// up, written the way Go-style encoders write it (keys in field order, no
// spaces, "<", ">" and "&" as \u003c, \u003e and \u0026, a line feed after
// the closing brace).

#include "server/http_message.h"

#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace server {

struct HealthzResponse {
  std::string status;   // "status"
  std::string message;  // "message"
};

// {"status":...,"message":...} and a line feed. Invalid UTF-8 becomes
// U+FFFD, so well-formed input never fails; the error result is there for
// the reply's failure path.
utils::Result<std::string> EncodeHealthz(const HealthzResponse& response);

// A JSON string literal of `s`, with the escapes above.
std::string JSONString(std::string_view s);

using HealthzEncoder = std::function<utils::Result<std::string>(const HealthzResponse&)>;

// The whole /healthz reply of the service called `name`: 200 and the
// document, whatever the method. An encoding failure is logged and answered
// with the plain 500 reply; a failed write to the client is logged.
void ServeHealthz(std::string_view name, const HttpRequest& req, HttpResponse& res,
                  const HealthzEncoder& encode = EncodeHealthz);

}  // namespace server
