/*
 * Builds and serves the /healthz JSON reply. JSONString escapes a string byte by byte: ASCII goes
 * through a switch, and other bytes go to the UTF-8 decoder. EncodeHealthz joins two such strings
 * into the fixed object. ServeHealthz fills the response through a swappable encoder and attaches
 * an on_done hook that logs an unfinished write.
 */
#include "server/healthz.h"

#include <memory>

#include "logger/logger.h"
#include "server/router.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace server {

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
    // A byte of 0x80 or more starts a multi-byte sequence; the decoder reports whether it is valid
    // and how many bytes it spans.
    const utils::DecodedChar d = utils::DecodeUtf8(s, i);
    if (!d.valid) {
      // One replacement for every bad byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The line and paragraph separators end a line in JavaScript.
    if (d.code_point == 0x2028) {
      out += "\\u2028";
    } else if (d.code_point == 0x2029) {
      out += "\\u2029";
    } else {
      // Valid sequences are copied as their raw UTF-8 bytes, not escaped.
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

utils::Result<std::string> EncodeHealthz(const HealthzResponse& response) {
  return "{\"status\":" + JSONString(response.status) +
         ",\"message\":" + JSONString(response.message) + "}\n";
}

void ServeHealthz(std::string_view name, const HttpRequest& req, HttpResponse& res,
                  const HealthzEncoder& encode) {
  // E.g. a name of "vantel" gives "vantel is running normally.".
  std::string message = utils::Sprintf("%s is running normally.", name);
  auto body = encode(HealthzResponse{"ok", message});
  if (!body) {
    logger::Error(
        logger::Fields{{"method", req.method}, {"path", req.path}, {"error", body.Error()}},
        "Failed to encode healthz response");
    PlainError(res, 500, "Internal Server Error");
    return;
  }
  res.status = 200;
  // A client that went away before the body was written is noticed and
  // logged.
  res.SetContent(std::move(*body), "application/json");
  // Method and path are copied into the hook, so it uses nothing of the request when the library
  // calls it after the write.
  res.on_done = [method = req.method, path = req.path](bool whole) {
    if (whole) return;
    logger::Error(logger::Fields{{"method", method}, {"path", path},
                                 {"error", utils::Error("write: connection to the client lost")}},
                  "Failed to write healthz response to client");
  };
}

}  // namespace server
