#include "server/healthz.h"

#include <memory>

#include "logger/logger.h"
#include "server/router.h"
#include "utils/format.h"

namespace server {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t validSequence(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;          // no overlong forms
    if (c == 0xED) hi = 0x9F;          // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;          // no overlong forms
    if (c == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  return n;
}

}  // namespace

std::string JSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Kept out of the text so the document is safe inside HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = validSequence(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // The line and paragraph separators end a line in JavaScript.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

utils::Result<std::string> EncodeHealthz(const healthzResponse& response) {
  return "{\"status\":" + JSONString(response.Status) +
         ",\"message\":" + JSONString(response.Message) + "}\n";
}

void ServeHealthz(std::string_view name, const httplib::Request& req, httplib::Response& res,
                  const HealthzEncoder& encode) {
  std::string message = utils::Sprintf("%s is running normally.", name);
  auto body = encode(healthzResponse{"ok", message});
  if (!body) {
    logger::Error(logger::Fields{{"method", req.method}, {"path", req.path},
                                 {"error", body.error()}},
                  "Failed to encode healthz response");
    PlainError(res, 500, "Internal Server Error");
    return;
  }
  res.status = 200;
  // The body goes out through a provider so that a client that went away
  // before it was written is noticed and logged.
  auto bytes = std::make_shared<const std::string>(std::move(*body));
  res.set_content_provider(
      bytes->size(), "application/json",
      [bytes, method = req.method, path = req.path](size_t offset, size_t length,
                                                    httplib::DataSink& sink) {
        if (sink.write(bytes->data() + offset, length)) return true;
        logger::Error(logger::Fields{{"method", method}, {"path", path},
                                     {"error", utils::Error("write: connection to the client lost")}},
                      "Failed to write healthz response to client");
        return false;
      });
}

}  // namespace server
