/*
 * Implements the request and reply types that handlers use. SetTarget splits a raw target at the
 * first '?', decodes the path, and breaks the query at '&' and '=' into params. Header maps order
 * names with CaseInsensitiveLess, so lookups ignore case. A reply body is a list of shared string
 * pieces that SetContent replaces whole.
 */
#include "server/http_message.h"

#include "utils/ascii.h"

namespace server {

// Compares after ASCII lower-casing, as unsigned bytes. On a shared prefix the shorter name sorts
// first, so "Host" and "host" are equivalent while "Hos" sorts before "host".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = utils::ToLowerAscii(a[i]);
    const char y = utils::ToLowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two hex digits after '%'; e.g. "%2F" becomes '/', while "%2" or "%zz" is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size() && utils::IsHexDigit(text[i + 1]) && utils::IsHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(utils::HexDigitValue(text[i + 1]) * 16 +
                                      utils::HexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

template <typename Map>
std::string FirstOf(const Map& map, std::string_view name) {
  // Both map types have transparent comparators, so a string_view key is looked up without
  // building a string.
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return FirstOf(headers, name); }
bool HttpRequest::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
std::string HttpRequest::Param(std::string_view name) const { return FirstOf(params, name); }
bool HttpRequest::HasParam(std::string_view name) const { return params.find(name) != params.end(); }

void HttpRequest::SetTarget(std::string_view raw) {
  target = std::string(raw);
  params.clear();
  const size_t q = raw.find('?');
  // The path keeps '+' literal; only query parts turn it into a space.
  path = PercentDecode(raw.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view query = raw.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as from "a=1&&b=2" or a trailing '&', add nothing.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    // A pair with no '=' stores an empty value; e.g. "debug" gives ("debug", "").
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    params.emplace(std::move(key), std::move(value));
  }
}

void HttpResponse::SetContent(std::string content, std::string_view content_type) {
  body.clear();
  // An empty string adds no piece, so the list stays empty and BodySize gives 0.
  if (!content.empty()) body.push_back(std::make_shared<const std::string>(std::move(content)));
  SetHeader("Content-Type", content_type);
}

void HttpResponse::SetContent(std::vector<std::shared_ptr<const std::string>> parts,
                              std::string_view content_type) {
  body = std::move(parts);
  SetHeader("Content-Type", content_type);
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  // Every case-insensitive match is erased first, so exactly one value remains under the name.
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
  headers.emplace(std::string(name), std::string(value));
}

std::string HttpResponse::Header(std::string_view name) const { return FirstOf(headers, name); }

size_t HttpResponse::BodySize() const {
  size_t n = 0;
  for (const auto& p : body) n += p ? p->size() : 0;
  return n;
}

std::string HttpResponse::BodyText() const {
  std::string out;
  out.reserve(BodySize());
  for (const auto& p : body) {
    if (p) out += *p;
  }
  return out;
}

}  // namespace server
