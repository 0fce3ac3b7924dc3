/*
 * Splits a page address into its parts by cutting them off in turn: fragment, scheme, query,
 * authority, and what is left as the path. It checks only control characters, percent escapes, and
 * the host's characters and port. The has and forceQuery flags let String write back an empty '@',
 * '//', '?' or '#' the text had. WithPath reparses a target to swap its path.
 */
#include "metrics/url.h"

#include "utils/format.h"
#include "utils/uri.h"

namespace metrics {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

utils::MaybeError checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it: in "a%4" the test i + 2 >= size fails at i = 1, and the
    // error quotes "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return utils::Error("invalid URL escape " + utils::Quote(std::string(s.substr(i, 3))));
    }
    // Skips the two hex digits so they are not scanned again.
    i += 2;
  }
  return std::nullopt;
}

utils::MaybeError checkHost(std::string_view host) {
  std::string_view rest = host;
  // For a bracketed IPv6 host, only what follows ']' may be a port, and it must begin with ':'.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return utils::Error("missing ']' in host");
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      return utils::Error("invalid port " + utils::Quote(std::string(rest)) + " after host");
    }
  } else {
    // Otherwise the last ':' starts the port, so "example.com:8080" leaves rest ":8080".
    size_t colon = rest.rfind(':');
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  }
  if (!rest.empty()) {
    // Digits are checked after the ':', so an empty port such as "host:" passes.
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') {
        return utils::Error("invalid port " + utils::Quote(std::string(rest)) + " after host");
      }
    }
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return utils::Error("invalid character " + utils::Quote(std::string(1, c)) + " in host name");
    }
  }
  return checkEscapes(host);
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (forceQuery || !query.empty()) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

utils::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return utils::Error("parse " + utils::Quote(utils::RedactPassword(text)) + ": " + why);
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' or '/' inside it is not taken for a query or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.scheme = std::string(rest.substr(0, i));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  // The query is cut before the authority, so "//h?x" gives host "h"; forceQuery records a bare
  // '?' so String writes it back.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.forceQuery = u.query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last '@' splits off the user information, so an '@' inside a password stays in userinfo.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto err = checkHost(authority)) return fail(err->Text());
    u.hasAuthority = true;
    u.host = std::string(authority);
  }
  // Only the path's escapes are checked here; the query and fragment are kept as given.
  if (auto err = checkEscapes(rest)) return fail(err->Text());
  u.path = std::string(rest);
  return u;
}

utils::Result<std::string> WithPath(std::string_view target, std::string_view path) {
  auto u = ParseURL(target);
  // A parse error is returned unchanged.
  if (!u) return u.error();
  u->path = std::string(path);
  return u->String();
}

}  // namespace metrics
