/*
 * Holds the router and the helpers it shares. Dispatch first redirects any path that CleanPath
 * changes, then tries the exact routes, then the "/" route, and otherwise sends a plain 404.
 */
#include "server/router.h"

#include <vector>

namespace server {

void PlainError(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  // set_content replaces any Content-Type set earlier.
  res.SetContent(body, "text/plain; charset=utf-8");
}

std::string CleanPath(std::string_view p) {
  // A path without a leading slash gets one: "a/b" is treated as "/a/b".
  std::string path = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root, ".." has nothing to remove and is dropped: "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string clean;
  for (auto seg : parts) {
    clean.push_back('/');
    clean.append(seg);
  }
  if (clean.empty()) clean = "/";
  // Example: "/a//b/../c/" keeps a and c and, since it ends in a slash, becomes "/a/c/".
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits and the listed marks pass. Every other byte becomes % and two uppercase hex
    // digits, so a space becomes "%20".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void Router::Handle(const std::string& pattern, Handler handler) {
  // "/" is not stored as an exact route; it is the fallback for every unmatched path.
  if (pattern == "/") {
    root_ = std::move(handler);
  } else {
    exact_[pattern] = std::move(handler);
  }
}

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The raw query of the request target, as the client sent it.
std::string_view RawQuery(const HttpRequest& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace

void Router::Dispatch(const HttpRequest& req, HttpResponse& res) const {
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string location = EscapePath(clean);
      // The query is copied as sent, without re-encoding.
      std::string_view query = RawQuery(req);
      if (!query.empty()) {
        location += "?";
        location += query;
      }
      res.status = 301;
      res.SetHeader("Location", location);
      // Only GET and HEAD get a link body; other methods get the 301 and Location alone.
      if (req.method == "GET" || req.method == "HEAD") {
        res.SetContent("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n",
                        "text/html; charset=utf-8");
      }
      return;
    }
  }
  // Exact routes win over the "/" fallback.
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    it->second(req, res);
    return;
  }
  if (root_) {
    root_(req, res);
    return;
  }
  PlainError(res, 404, "404 page not found");
}

}  // namespace server
