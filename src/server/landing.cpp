#include "server/landing.h"

#include <cstdint>

#include "server/router.h"

namespace server {

utils::Result<LandingPageHandler> NewLandingPage(const std::string& css, const std::string& name,
                                                 const std::vector<LandingPageLinks>& links,
                                                 const std::string& version) {
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" + name +
                     "</title>\n<style>" + css + "</style>\n</head>\n<body>\n<h1>" + name +
                     "</h1>\n<ul>\n";
  for (const auto& l : links) {
    page += "<li><a href=\"" + l.Address + "\">" + l.Text + "</a></li>\n";
  }
  page += "</ul>\n<p>Version: " + version + "</p>\n</body>\n</html>\n";
  return LandingPageHandler(std::move(page));
}

void LandingPageHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  if (req.path != "/") {
    PlainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_content(landingPage, "text/html; charset=UTF-8");
}

void Favicon::ServeHTTP(const httplib::Request&, httplib::Response& res) const {
  res.status = 200;
  res.set_content(icon_, "image/x-icon");
}

namespace {

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// One 32x32 32-bit image: a ring on a transparent ground.
Favicon NewFavicon() {
  std::string b;
  put16(b, 0), put16(b, 1), put16(b, 1);
  b.push_back(32), b.push_back(32), b.push_back(0), b.push_back(0);
  put16(b, 1), put16(b, 32), put32(b, 40 + 32 * 32 * 4 + 32 * 4), put32(b, 22);
  put32(b, 40), put32(b, 32), put32(b, 64), put16(b, 1), put16(b, 32);
  put32(b, 0), put32(b, 32 * 32 * 4), put32(b, 0), put32(b, 0), put32(b, 0), put32(b, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int dx = 2 * x - 31, dy = 2 * y - 31, r2 = dx * dx + dy * dy;
      bool ring = r2 <= 30 * 30 && r2 >= 22 * 22;
      put32(b, ring ? 0xFF2E86DEu : 0u);
    }
  }
  b.append(32 * 4, '\0');
  return Favicon(std::move(b));
}

}  // namespace server
