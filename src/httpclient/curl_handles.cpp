/*
 * Wraps libcurl's URL parser and its one-time library set-up. ParseURL and ResolveReference each
 * fill a fresh CURLU handle, which UrlPtr frees on return, and pass it to PartsOf. PartsOf reads
 * the normalised URL, scheme, host and port back through GetPart, lowering the case of scheme and
 * host.
 */
#include "httpclient/curl_handles.h"

#include <mutex>

#include "utils/ascii.h"

namespace httpclient::detail {

namespace {
// The string libcurl returns is owned before the code is checked, so it is freed on failure too; a
// null string on success reads as empty.
utils::Result<std::string> GetPart(CURLU* u, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &raw, flags);
  CurlString owned(raw);
  if (rc != CURLUE_OK) return utils::Error(curl_url_strerror(rc));
  return std::string(owned ? owned.get() : "");
}

utils::Result<URLParts> PartsOf(CURLU* u) {
  URLParts parts;
  auto url = GetPart(u, CURLUPART_URL, 0);
  if (!url) return url.Error();
  auto scheme = GetPart(u, CURLUPART_SCHEME, 0);
  if (!scheme) return scheme.Error();
  auto host = GetPart(u, CURLUPART_HOST, 0);
  // A failed host lookup and an empty host give the same error.
  if (!host || host->empty()) return utils::Error("no host in URL");
  // CURLU_DEFAULT_PORT supplies the scheme's port when none is written (443 for https); a failure
  // here is not fatal and leaves port 0.
  auto port = GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.url = std::move(*url);
  parts.scheme = utils::ToLowerAscii(*scheme);
  std::string h = utils::ToLowerAscii(*host);
  // "[::1]" becomes "::1"; a lone "[" is left as it is.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  parts.host = std::move(h);
  if (port) {
    try {
      parts.port = std::stoi(*port);
    } catch (const std::exception&) {
      parts.port = 0;
    }
  }
  return parts;
}
}  // namespace

utils::Status GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Only the first caller runs the set-up; a failed outcome is kept and returned to every later
  // caller, never retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return utils::Error(std::string("initialising libcurl: ") +
                        curl_easy_strerror(result));
  }
  return {};
}

utils::Result<URLParts> ParseURL(const std::string& url,
                                 bool allow_any_scheme) {
  UrlPtr u(curl_url());
  if (!u) return utils::Error("out of memory");
  // Without the flag, a scheme libcurl does not support fails to parse.
  unsigned int flags = allow_any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags);
  if (rc != CURLUE_OK) return utils::Error(curl_url_strerror(rc));
  return PartsOf(u.get());
}

utils::Result<URLParts> ResolveReference(const std::string& base,
                                         const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return utils::Error("out of memory");
  // The base must parse as an absolute URL; setting `location` on the same handle makes libcurl
  // resolve it relative to that base.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc != CURLUE_OK) return utils::Error(curl_url_strerror(rc));
  // Servers write spaces and other raw bytes into Location; encode them
  // rather than refuse the redirect.
  rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                    CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return utils::Error(curl_url_strerror(rc));
  return PartsOf(u.get());
}

}  // namespace httpclient::detail
