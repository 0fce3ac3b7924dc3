#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace metrics {

// A target URL split into its parts, leniently, as page addresses are given.
struct URL {
  std::string scheme;
  std::string userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string host;  // with port, IPv6 brackets kept
  bool hasAuthority = false;
  std::string path;
  std::string query;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;
  bool hasFragment = false;

  std::string String() const;
};

// Errors name the URL: parse "<url>": <reason>.
utils::Result<URL> ParseURL(std::string_view text);

// The target with its path replaced by `path`; scheme, user information,
// host, port, query and fragment kept.
utils::Result<std::string> WithPath(std::string_view target, std::string_view path);

}  // namespace metrics
