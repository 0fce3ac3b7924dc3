/*
 * Tests the HTTP message types on their own, with no server: how a request target splits into a
 * decoded path and query parameters, how header lookups ignore case while parameter lookups do
 * not, and how a response's SetHeader and SetContent replace earlier values and keep the body as
 * pieces.
 */
#include "server/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HttpRequest, SetTargetSplitsAndDecodes) {
  struct Case {
    const char* target;
    const char* path;
    // Expected pairs are listed in key order, not query order, since params iterates sorted by key
    // with repeated keys kept in the order sent.
    Pairs params;
  } cases[] = {
      {"/probe", "/probe", {}},
      {"/probe?target=https%3A%2F%2Fa.example%2F%3Fx%3D1&debug=true",
       "/probe",
       {{"debug", "true"}, {"target", "https://a.example/?x=1"}}},
      // '+' is a space in a query, not in a path.
      {"/a+b/%7Ec?q=a+b%2Bc", "/a+b/~c", {{"q", "a b+c"}}},
      // Malformed escapes stay as sent; a key without '=' has an empty value.
      {"/%zz%4?flag&x=%&=v", "/%zz%4", {{"", "v"}, {"flag", ""}, {"x", "%"}}},
      // Repeated keys keep every value, in order.
      {"/?t=1&&t=2", "/", {{"t", "1"}, {"t", "2"}}},
      // An escaped NUL or line end is data, decoded, not a separator.
      {"/p?x=a%00b%0Ac", "/p", {{"x", std::string("a\0b\nc", 5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server::HttpRequest req;
    req.SetTarget(c.target);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.path, c.path);
    Pairs got(req.params.begin(), req.params.end());
    EXPECT_EQ(got, c.params);
  }
}

TEST(HttpRequest, HeadersIgnoreCaseAndParamsDoNot) {
  server::HttpRequest req;
  req.headers.emplace("Accept-Encoding", "gzip");
  req.headers.emplace("accept-encoding", "br");
  req.SetTarget("/?Target=x");
  EXPECT_TRUE(req.HasHeader("ACCEPT-ENCODING"));
  EXPECT_EQ(req.Header("accept-encoding"), "gzip");
  // Both emplaced spellings stay and match one key, and Header returns the first one inserted.
  EXPECT_EQ(req.headers.count("Accept-encoding"), 2u);
  EXPECT_FALSE(req.HasParam("target"));
  EXPECT_EQ(req.Param("Target"), "x");
}

TEST(HttpResponse, SetHeaderReplacesEveryValueAndContentKeepsItsPieces) {
  server::HttpResponse res;
  res.headers.emplace("Content-Type", "a");
  res.headers.emplace("content-type", "b");
  // The empty middle piece adds nothing: BodySize sums 2 + 0 + 2, and SetHeader behaviour drops
  // both earlier Content-Type values.
  res.SetContent({std::make_shared<const std::string>("ab"), std::make_shared<const std::string>(""),
                  std::make_shared<const std::string>("cd")},
                 "text/plain");
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(res.BodySize(), 4u);
  EXPECT_EQ(res.BodyText(), "abcd");
  res.SetContent("", "text/html");
  EXPECT_EQ(res.BodySize(), 0u);
  // Empty content leaves no piece at all, not one empty string.
  EXPECT_TRUE(res.body.empty());
}

}  // namespace
