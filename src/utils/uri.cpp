#include "utils/uri.h"

#include <algorithm>
#include <string>

#include "utils/format.h"

namespace utils {
namespace {

// What part of the URI a text comes from; it decides which characters and
// escapes are allowed.
enum class Part { kPath, kHost, kZone, kUserPassword };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// ASCII characters that a host (reg-name, IP literal and port) may not hold
// as they are.
bool NotAllowedInHost(unsigned char c) {
  if (IsAlnum(c)) return false;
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

Error EscapeError(std::string_view s) {
  return Errorf("invalid URL escape %q", s);
}

// Checks the percent escapes of `s` and, in a host, its characters.
MaybeError CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, plus %25 for the percent
      // sign that starts an IPv6 zone.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return EscapeError(esc);
      }
      // In a zone, escapes may not bring in what could not be written as
      // it is (a space excepted).
      if (part == Part::kZone) {
        const auto v =
            static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && NotAllowedInHost(v)) {
          return EscapeError(esc);
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 &&
        NotAllowedInHost(c)) {
      return Errorf("invalid character %q in host name", s.substr(i, 1));
    }
    ++i;
  }
  return std::nullopt;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

MaybeError CheckHost(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Error("missing ']' in host");
    }
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Errorf("invalid port %q after host", port);
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto e = CheckEscapes(host.substr(0, zone), Part::kHost)) return e;
      if (auto e = CheckEscapes(host.substr(zone, close - zone), Part::kZone)) {
        return e;
      }
      return CheckEscapes(host.substr(close), Part::kHost);
    }
  } else if (const size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Errorf("invalid port %q after host", port);
    }
  }
  return CheckEscapes(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) return true;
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

MaybeError CheckAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  const std::string_view host =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto e = CheckHost(host)) return e;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  const size_t colon = userinfo.find(':');
  if (auto e = CheckEscapes(userinfo.substr(0, colon), Part::kUserPassword)) {
    return e;
  }
  if (colon != std::string_view::npos) {
    return CheckEscapes(userinfo.substr(colon + 1), Part::kUserPassword);
  }
  return std::nullopt;
}

// Splits off a leading scheme ("http:"); a text whose leading run is not a
// scheme has none.
MaybeError SplitScheme(std::string_view raw, std::string& scheme,
                       std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return std::nullopt;
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return std::nullopt;
}

// Parses a request target; on success `scheme` holds its scheme in lower
// case (empty for a path).
MaybeError ParseRequestTarget(std::string_view raw, std::string& scheme) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return Error("invalid control character in URL");
  }
  if (raw.empty()) return Error("empty url");
  if (raw == "*") {
    scheme.clear();
    return std::nullopt;
  }
  std::string_view rest;
  if (auto e = SplitScheme(raw, scheme, rest)) return e;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });

  // The query is not checked; a "#" is no fragment in a request target and
  // stays in the path or query.
  rest = rest.substr(0, rest.find('?'));

  if (!rest.starts_with("/")) {
    // With a scheme, a rootless rest is an opaque part ("mailto:x").
    if (!scheme.empty()) return std::nullopt;
    return Error("invalid URI for request");
  }
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto e = CheckAuthority(authority)) return e;
  }
  return CheckEscapes(rest, Part::kPath);
}

}  // namespace

MaybeError ValidateURI(std::string_view uri) {
  std::string scheme;
  if (auto e = ParseRequestTarget(uri, scheme)) {
    Error parse_error(Sprintf("parse %q: %s", uri, e->Text()));
    std::string text = "invalid URI format: " + parse_error.Text();
    return Error(std::move(text), std::move(parse_error));
  }
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return Errorf("unsupported scheme: %s", scheme);
}

std::string RedactPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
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
