#pragma once

// The landing page at "/" (which also answers every path no other route
// takes) and the icon at "/favicon.ico". Both are made once at set-up from
// resources compiled into the program and only read while serving.

#include "server/http_message.h"

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace server {

struct LandingPageLinks {
  std::string address;
  std::string text;
};

// The data the landing page template sees.
struct LandingPageConfig {
  std::string css;
  std::string Name;
  std::vector<LandingPageLinks> links;
  std::string version;
};

class LandingPageHandler {
 public:
  // Renders the embedded template once. An empty `css` means the built-in
  // stylesheet. Values are inserted as they are, without HTML escaping.
  static utils::Result<LandingPageHandler> Create(const std::string& css, const std::string& name,
                                                  const std::vector<LandingPageLinks>& links,
                                                  const std::string& version);

  explicit LandingPageHandler(std::string page) : page_(std::move(page)) {}

  // "/" gets the page; every other path the router hands over is a 404.
  void Serve(const HttpRequest& req, HttpResponse& res) const;

  const std::string& Page() const& { return page_; }
  const std::string& Page() && = delete;  // would dangle

 private:
  std::string page_;
};


class Favicon {
 public:
  // The embedded icon.
  Favicon();
  explicit Favicon(std::string bytes) : body_(std::move(bytes)) {}

  void Serve(const HttpRequest& req, HttpResponse& res) const;

  const std::string& Body() const& { return body_; }
  const std::string& Body() && = delete;  // would dangle

 private:
  std::string body_;
};

// The built-in stylesheet.
std::string_view DefaultLandingPageCSS();

namespace detail {

// The page template's small language:
//   {{.Field}}                 the field's text, inserted as it is
//   {{range .Field}}...{{end}} the body once per element of a list
//   {{/* ... */}}              a comment
// "{{- " drops the white space before an action and " -}}" the white space
// after it. At the top the fields are those of LandingPageConfig; inside a
// range over links, those of LandingPageLinks. A malformed template or a
// field that does not exist gives an error naming the template and the line.
utils::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view text,
                                           const LandingPageConfig& data);

// The embedded template's text.
std::string_view LandingPageTemplate();

}  // namespace detail

}  // namespace server
