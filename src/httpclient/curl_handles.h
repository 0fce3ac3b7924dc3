#pragma once

// Owning wrappers for libcurl's C handles, and the once-per-process library
// set-up. Internal to the client.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "utils/error.h"

namespace httpclient::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Runs curl_global_init once for the process, from whichever thread comes
// first; every later call returns the same outcome.
utils::Status GlobalInit();

// The parts of a URL the client needs, parsed by libcurl's URL parser so
// that they agree with what the transfer itself will do.
struct URLParts {
  std::string url;     // normalised text
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  int port = 0;        // explicit or the scheme's default
};

// Parses an absolute URL. `allow_any_scheme` keeps schemes libcurl does not
// know (a proxy address may be socks5h://).
utils::Result<URLParts> ParseURL(const std::string& url,
                                 bool allow_any_scheme = false);

// Resolves `location` (absolute or relative) against `base`.
utils::Result<URLParts> ResolveReference(const std::string& base,
                                         const std::string& location);

}  // namespace httpclient::detail
