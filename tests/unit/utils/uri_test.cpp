#include "utils/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string uri;
  std::optional<std::string> error;  // none: accepted
};

TEST(ValidateURITest, AcceptsHttpAndHttpsRequestTargets) {
  const std::vector<std::string> ok = {
      "http://example.com",
      "https://status.example.com/",
      "HTTPS:/x",
      "HtTp://example.com:8080/a/b?c=d",
      "http://user:p%40ss@example.com/",
      "http://[::1]:9090/metrics",
      "http://[fe80::1%25eth0]/",
      "http://example.com:/",
      "http://example.com/a#frag",
      "http://example.com/?q=%zz",  // the query is not checked
      "https://h/%E2%82%AC",
      "http://\xC3\xA9xample.com/",
      "http:opaque",
  };
  for (const auto& u : ok) {
    const auto status = utils::ValidateURI(u);
    EXPECT_TRUE(status.Ok()) << u << ": " << status.Error().Text();
  }
}

TEST(ValidateURITest, RejectsWithTheReason) {
  const std::vector<Case> cases = {
      {"example.com",
       "invalid URI format: parse \"example.com\": invalid URI for request"},
      {"status.example.com/path",
       "invalid URI format: parse \"status.example.com/path\": invalid URI "
       "for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"ftp:/x", "unsupported scheme: ftp"},
      {"FTP://host/", "unsupported scheme: ftp"},
      {"mailto:someone", "unsupported scheme: mailto"},
      {"localhost:8080", "unsupported scheme: localhost"},
      {"/metrics", "unsupported scheme: "},
      {"/a#b", "unsupported scheme: "},
      {"//host/path", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"http://exa mple.com/",
       "invalid URI format: parse \"http://exa mple.com/\": invalid "
       "character \" \" in host name"},
      {"http://host\x01/",
       "invalid URI format: parse \"http://host\\x01/\": invalid control "
       "character in URL"},
      {"http://host/\x7f",
       "invalid URI format: parse \"http://host/\\x7f\": invalid control "
       "character in URL"},
      {"http://host/a\tb",
       "invalid URI format: parse \"http://host/a\\tb\": invalid control "
       "character in URL"},
      {"http://host:abc/",
       "invalid URI format: parse \"http://host:abc/\": invalid port \":abc\" "
       "after host"},
      {"http://[::1/",
       "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/",
       "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" "
       "after host"},
      {"http://host/a%zz",
       "invalid URI format: parse \"http://host/a%zz\": invalid URL escape "
       "\"%zz\""},
      {"http://host/a%4",
       "invalid URI format: parse \"http://host/a%4\": invalid URL escape "
       "\"%4\""},
      {"/a%", "invalid URI format: parse \"/a%\": invalid URL escape \"%\""},
      {"http://%41/",
       "invalid URI format: parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://host#frag/",
       "invalid URI format: parse \"http://host#frag/\": invalid character "
       "\"#\" in host name"},
      {"http://us er@host/",
       "invalid URI format: parse \"http://us er@host/\": invalid userinfo"},
      {"http://u%zz@host/",
       "invalid URI format: parse \"http://u%zz@host/\": invalid URL escape "
       "\"%zz\""},
      {"http://[fe80::1%25%0A]/",
       "invalid URI format: parse \"http://[fe80::1%25%0A]/\": invalid URL "
       "escape \"%0A\""},
  };
  for (const auto& c : cases) {
    const auto status = utils::ValidateURI(c.uri);
    ASSERT_FALSE(status.Ok()) << c.uri;
    EXPECT_EQ(status.Error().Text(), *c.error) << c.uri;
  }
}

TEST(ValidateURITest, FormatErrorWrapsTheParserError) {
  const auto status = utils::ValidateURI("example.com");
  ASSERT_FALSE(status.Ok());
  ASSERT_NE(status.Error().Cause(), nullptr);
  EXPECT_EQ(status.Error().Cause()->Text(), "parse \"example.com\": invalid URI for request");
}

}  // namespace

namespace {

TEST(RedactPassword, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@status.example.com/x?q=1", "https://user:xxxxx@status.example.com/x?q=1"},
      {"https://user@status.example.com/", "https://user@status.example.com/"},
      {"https://status.example.com/a@b", "https://status.example.com/a@b"},
      {"http://u:p:q@h:8080", "http://u:xxxxx@h:8080"},
      {"http://u:p@w@h/", "http://u:xxxxx@h/"},
      {"http://:pw@h/", "http://:xxxxx@h/"},
      {"http://u:pw@bad host:99x/", "http://u:xxxxx@bad host:99x/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::RedactPassword(c.in), c.out) << c.in;
}

}  // namespace
