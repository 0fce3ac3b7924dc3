#pragma once

// URLs split into their parts, in the two forms this program reads them:
// page addresses as users give them (leniently, so that what a browser opens
// is accepted), and the targets of HTTP requests (strictly).

#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // without the "@"
  bool has_userinfo = false;
  std::string host;  // with port, IPv6 brackets kept
  bool has_authority = false;
  std::string path;
  std::string query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;
  bool has_fragment = false;

  // The URL put back together from its parts.
  std::string String() const;
};

// Parses a page address. A scheme is optional; an authority is read after
// "//" even without one. The host may hold anything but spaces and the
// characters <>"{}|\^`, the port only digits; percent escapes anywhere but
// in the user information, query and fragment must be well-formed.
// Errors name the URL with its password hidden: parse "<url>": <reason>.
Result<Url> ParseUrl(std::string_view text);

// Parses the target of an HTTP request: an absolute URL, an absolute path or
// "*". There is no fragment (a "#" is part of the path or query), the query
// is not checked, and host, port and user information are held to RFC 3986.
// Errors: parse "<text>": <reason>.
Result<Url> ParseRequestTarget(std::string_view text);

// The page address `target` with its path replaced by `path`; scheme, user
// information, host, port, query and fragment kept.
Result<std::string> WithPath(std::string_view target, std::string_view path);

}  // namespace utils
