#pragma once

// One HTTP exchange as the handlers see it: the request as read off the
// connection, and the reply they fill in. The server turns the reply into
// bytes; handlers never touch the connection.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header names compare without regard to case; a name may repeat.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct HttpRequest {
  std::string method;
  // The request-target as sent: path and query, still percent-encoded.
  std::string target;
  // The path, percent-decoded.
  std::string path;
  // The query's parameters, decoded ('+' is a space), in the order sent.
  Params params;
  Headers headers;

  // The first value of a header or parameter, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;

  // Fills target, path and params from a request-target.
  void SetTarget(std::string_view target);
};

struct HttpResponse {
  int status = -1;  // not set: 200
  Headers headers;
  // The body as a list of pieces sent one after another without copying
  // them: an encoded scrape is megabytes, kept in the pieces it was made in.
  std::vector<std::shared_ptr<const std::string>> body;
  // Called once the library is done with the reply: `whole` tells whether
  // it was written whole to the client.
  std::function<void(bool whole)> on_done;

  // Replaces the body and its Content-Type.
  void SetContent(std::string content, std::string_view content_type);
  void SetContent(std::vector<std::shared_ptr<const std::string>> parts,
                  std::string_view content_type);
  // Sets a header, replacing every earlier value of it.
  void SetHeader(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;
  size_t BodySize() const;
  std::string BodyText() const;
};

// Decodes %XX escapes (malformed ones stay as they are); with `plus_is_space`
// a '+' becomes a space, as in a query.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace server
