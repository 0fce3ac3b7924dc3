#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "utils/error.h"

namespace server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  // "/" gets the page; every other path the router hands over is a 404.
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::string landingPage;
};

utils::Result<LandingPageHandler> NewLandingPage(const std::string& css, const std::string& name,
                                                 const std::vector<LandingPageLinks>& links,
                                                 const std::string& version);

class Favicon {
 public:
  explicit Favicon(std::string bytes) : icon_(std::move(bytes)) {}
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::string icon_;
};

Favicon NewFavicon();

}  // namespace server
