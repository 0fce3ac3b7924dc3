#include "utils/url.h"

#include <algorithm>

#include "utils/ascii.h"
#include "utils/format.h"
#include "utils/uri.h"

namespace utils {
namespace {

// What part of the URL a text comes from; it decides which characters and
// escapes are allowed in a request target.
enum class Part { kPath, kHost, kZone, kUserPassword };

// ASCII characters that the host of a request target (reg-name, IP literal
// and port) may not hold as they are.
bool NotAllowedInHost(unsigned char c) {
  if (IsAsciiAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return false;
    default:
      return true;
  }
}

// Characters a page address may not carry in its host, whatever else it
// holds there.
bool NotAllowedInLenientHost(char c) {
  return c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
         c == '\\' || c == '^' || c == '`';
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape %q", s); }

// Checks that every "%" starts a well-formed escape and, for the parts of a
// request target's host, what the escapes and characters stand for.
Status CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, plus %25 for the percent
      // sign that starts an IPv6 zone.
      if (part == Part::kHost && HexDigitValue(s[i + 1]) < 8 && esc != "%25") {
        return EscapeError(esc);
      }
      // In a zone, escapes may not bring in what could not be written as
      // it is (a space excepted).
      if (part == Part::kZone) {
        const auto v =
            static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && NotAllowedInHost(v)) return EscapeError(esc);
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && NotAllowedInHost(c)) {
      return Errorf("invalid character %q in host name", s.substr(i, 1));
    }
    ++i;
  }
  return {};
}

// Empty, or ":" and digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsAsciiDigit);
}

Error PortError(std::string_view port) { return Errorf("invalid port %q after host", port); }

Status CheckLenientHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return PortError(port);
  if (auto bad = std::find_if(host.begin(), host.end(), NotAllowedInLenientHost);
      bad != host.end()) {
    return Errorf("invalid character %q in host name", std::string_view(&*bad, 1));
  }
  return CheckEscapes(host, Part::kPath);
}

Status CheckStrictHost(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return PortError(port);
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto status = CheckEscapes(host.substr(0, zone), Part::kHost); !status.Ok()) {
        return status;
      }
      if (auto status = CheckEscapes(host.substr(zone, close - zone), Part::kZone); !status.Ok()) {
        return status;
      }
      return CheckEscapes(host.substr(close), Part::kHost);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return PortError(port);
  }
  return CheckEscapes(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAsciiAlnum(c)) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

Status CheckStrictUserinfo(std::string_view userinfo) {
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  const size_t colon = userinfo.find(':');
  if (auto status = CheckEscapes(userinfo.substr(0, colon), Part::kUserPassword); !status.Ok()) {
    return status;
  }
  if (colon != std::string_view::npos) {
    return CheckEscapes(userinfo.substr(colon + 1), Part::kUserPassword);
  }
  return {};
}

// Splits off a leading scheme ("http:"), lowered; a text whose leading run
// is not a scheme has none.
Status SplitScheme(std::string_view& rest, std::string& scheme) {
  size_t i = 0;
  while (i < rest.size() &&
         (IsAsciiAlpha(rest[i]) || (i > 0 && (IsAsciiDigit(rest[i]) || rest[i] == '+' ||
                                              rest[i] == '-' || rest[i] == '.')))) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Error("missing protocol scheme");
    scheme = ToLowerAscii(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
  return {};
}

enum class Form { kPageAddress, kRequestTarget };

// One parser for both forms, as they split a URL the same way; the form
// decides what is checked and where the parts may stand. The error is the
// bare reason.
Result<Url> Parse(std::string_view text, Form form) {
  const bool request = form == Form::kRequestTarget;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Error(request ? "invalid control character in URL"
                         : "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (request) {
    if (rest.empty()) return Error("empty url");
    if (rest == "*") {
      u.path = "*";
      return u;
    }
  } else if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto status = SplitScheme(rest, u.scheme); !status.Ok()) return status.Error();
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.force_query = u.query.empty();
    rest = rest.substr(0, q);
  }
  if (request && !rest.starts_with("/")) {
    // With a scheme, a rootless rest is an opaque part ("mailto:x").
    if (u.scheme.empty()) return Error("invalid URI for request");
    u.path = std::string(rest);
    return u;
  }
  if (rest.starts_with("//") && (!request || !u.scheme.empty())) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view userinfo;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    if (auto status = request ? CheckStrictHost(authority) : CheckLenientHost(authority);
        !status.Ok()) {
      return status.Error();
    }
    if (request && u.has_userinfo) {
      if (auto status = CheckStrictUserinfo(userinfo); !status.Ok()) return status.Error();
    }
    u.userinfo = std::string(userinfo);
    u.has_authority = true;
    u.host = std::string(authority);
  }
  if (auto status = CheckEscapes(rest, Part::kPath); !status.Ok()) return status.Error();
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (force_query || !query.empty()) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto u = Parse(text, Form::kPageAddress);
  if (!u) {
    return Error("parse " + Quote(RedactPassword(text)) + ": " + u.Error().Text(), u.Error());
  }
  return u;
}

Result<Url> ParseRequestTarget(std::string_view text) {
  auto u = Parse(text, Form::kRequestTarget);
  if (!u) return Errorf("parse %q: %w", text, u.Error());
  return u;
}

Result<std::string> WithPath(std::string_view target, std::string_view path) {
  auto u = ParseUrl(target);
  if (!u) return u.Error();
  u->path = std::string(path);
  return u->String();
}

}  // namespace utils
