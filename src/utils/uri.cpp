/*
 * ValidateURI relies on ParseRequestTarget, which lowers the scheme, and accepts only http and
 * https. RedactPassword works on the raw text.
 */
#include "utils/uri.h"

#include <string>

#include "utils/format.h"
#include "utils/url.h"

namespace utils {

Status ValidateURI(std::string_view uri) {
  auto url = ParseRequestTarget(uri);
  // %w keeps the parser error as the cause.
  if (!url) return Errorf("invalid URI format: %w", url.Error());
  if (url->scheme == "http" || url->scheme == "https") return {};
  // A bare path has an empty scheme and fails here.
  return Errorf("unsupported scheme: %s", url->scheme);
}

std::string RedactPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last @ ends the user information, and the first colon in it starts the password.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace utils
