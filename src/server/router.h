#pragma once

// Request routing: exact routes, a "/" route that takes every path no other
// route matches, a permanent redirect of unclean paths to their clean form
// (query kept), and the plain error reply. Routes answer every method.

#include "server/http_message.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace server {

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The plain error reply: text/plain, nosniff, the status, the message and a
// line feed.
void PlainError(HttpResponse& res, int status, std::string_view message);

// The clean form of a request path: "." and ".." segments resolved, repeated
// slashes collapsed, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Percent-encodes a path for a Location header (slashes kept).
std::string EscapePath(std::string_view path);

class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void Dispatch(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  Handler root_;
};

}  // namespace server
