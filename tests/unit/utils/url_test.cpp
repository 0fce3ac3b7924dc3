/*
 * Runs tables of inputs through ParseUrl, ParseRequestTarget and WithPath and checks each result.
 * Each successful parse goes through ExpectParts, which compares every field with a Parts record
 * and also requires String() to rebuild the expected text, so every row checks both the split and
 * the round trip. Failing rows compare the whole error text, and one test checks that Cause()
 * keeps only the bare reason. The two parsers differ in strictness. The page-address parser
 * accepts schemeless text and unchecked escapes in userinfo, query and fragment, and it masks the
 * password in errors. The request-target parser refuses or keeps those.
 */
#include "utils/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// The parts a parse is expected to give, and the URL put back together.
struct Parts {
  // Expected in lower case, because both parsers fold the scheme: "HTTPS" and "HTTP" come back as
  // "https" and "http".
  std::string scheme;
  std::optional<std::string> userinfo;  // none: no "@"
  std::optional<std::string> host;      // none: no authority
  // Kept with its percent escapes exactly as written, so "/%E2%82%AC" is expected unchanged.
  std::string path;
  std::string query;
  bool force_query = false;
  std::optional<std::string> fragment;  // none: no "#"
  // The text String() must return; in these tables it equals the input except that the scheme is
  // lower-cased.
  std::string string;
};

// Each optional in want becomes a presence flag plus a text, with nullopt meaning the flag is
// false and the text is empty; this keeps "no fragment" apart from an empty fragment after "#".
void ExpectParts(const utils::Url& u, const Parts& want) {
  EXPECT_EQ(u.scheme, want.scheme);
  EXPECT_EQ(u.has_userinfo, want.userinfo.has_value());
  EXPECT_EQ(u.userinfo, want.userinfo.value_or(""));
  EXPECT_EQ(u.has_authority, want.host.has_value());
  EXPECT_EQ(u.host, want.host.value_or(""));
  EXPECT_EQ(u.path, want.path);
  EXPECT_EQ(u.query, want.query);
  EXPECT_EQ(u.force_query, want.force_query);
  EXPECT_EQ(u.has_fragment, want.fragment.has_value());
  EXPECT_EQ(u.fragment, want.fragment.value_or(""));
  EXPECT_EQ(u.String(), want.string);
}

TEST(ParseUrl, SplitsPageAddresses) {
  const struct {
    std::string_view in;
    Parts want;
  } cases[] = {
      {"https://status.example.com",
       {"https", std::nullopt, "status.example.com", "", "", false, std::nullopt,
        "https://status.example.com"}},
      {"HTTPS://User:pw@Example.com:8443/a/b?x=1#frag",
       {"https", "User:pw", "Example.com:8443", "/a/b", "x=1", false, "frag",
        "https://User:pw@Example.com:8443/a/b?x=1#frag"}},
      {"http://u@w@h/", {"http", "u@w", "h", "/", "", false, std::nullopt, "http://u@w@h/"}},
      {"http://[::1]:9090/metrics",
       {"http", std::nullopt, "[::1]:9090", "/metrics", "", false, std::nullopt,
        "http://[::1]:9090/metrics"}},
      {"http://h:/", {"http", std::nullopt, "h:", "/", "", false, std::nullopt, "http://h:/"}},
      {"http://h/?", {"http", std::nullopt, "h", "/", "", true, std::nullopt, "http://h/?"}},
      {"http://h/#", {"http", std::nullopt, "h", "/", "", false, "", "http://h/#"}},
      {"http://h/a?b#c?d",
       {"http", std::nullopt, "h", "/a", "b", false, "c?d", "http://h/a?b#c?d"}},
      {"example.com/path",
       {"", std::nullopt, std::nullopt, "example.com/path", "", false, std::nullopt,
        "example.com/path"}},
      {"//host/p", {"", std::nullopt, "host", "/p", "", false, std::nullopt, "//host/p"}},
      {"mailto:someone",
       {"mailto", std::nullopt, std::nullopt, "someone", "", false, std::nullopt,
        "mailto:someone"}},
      {"1http://x",
       {"", std::nullopt, std::nullopt, "1http://x", "", false, std::nullopt, "1http://x"}},
      {"", {"", std::nullopt, std::nullopt, "", "", false, std::nullopt, ""}},
      // Escapes are checked neither in the user information, nor in the
      // query or fragment.
      {"http://u%zz@h/?q=%zz#%zz",
       {"http", "u%zz", "h", "/", "q=%zz", false, "%zz", "http://u%zz@h/?q=%zz#%zz"}},
      {"http://h/%E2%82%AC",
       {"http", std::nullopt, "h", "/%E2%82%AC", "", false, std::nullopt, "http://h/%E2%82%AC"}},
      {"http://\xC3\xA9xample.com/",
       {"http", std::nullopt, "\xC3\xA9xample.com", "/", "", false, std::nullopt,
        "http://\xC3\xA9xample.com/"}},
  };
  for (const auto& c : cases) {
    // Labels every failure with the input, since a loop over the table otherwise reports only the
    // failed expectation.
    SCOPED_TRACE(c.in);
    auto u = utils::ParseUrl(c.in);
    // ASSERT ends this row before *u is dereferenced on a failed parse, and prints the parser's
    // error.
    ASSERT_TRUE(u.Ok()) << u.Error().Text();
    ExpectParts(*u, c.want);
  }
}

// In every row the text reads 'parse "<input>": <reason>', with control bytes in the input shown
// as \x escapes. A port error quotes what follows the host: ":x" when a colon is present, but just
// "x" right after "]". The userinfo password is replaced by a fixed "xxxxx", so the six-letter
// password in the last row shows as five x's.
TEST(ParseUrl, RejectsWithTheReason) {
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {":", R"(parse ":": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h:1x", R"(parse "http://h:1x": invalid port ":1x" after host)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:x/", R"(parse "http://[::1]:x/": invalid port ":x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://a^b/", R"(parse "http://a^b/": invalid character "^" in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"/a%", R"(parse "/a%": invalid URL escape "%")"},
      {"http://%zz/", R"(parse "http://%zz/": invalid URL escape "%zz")"},
      // The password never shows in the error.
      {"http://u:secret@h:x/", R"(parse "http://u:xxxxx@h:x/": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = utils::ParseUrl(c.in);
    // Only the error is checked; a row that unexpectedly parses stops here.
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Error().Text(), c.error);
  }
}

// Request targets treat "#" as an ordinary character rather than a fragment marker, so "/a#b?c"
// gives path "/a#b" and query "c". Without a scheme, "//host/p" stays a path. "*" is accepted as a
// whole path. A zone in a bracketed host keeps its "%25" escape, and the query is not checked for
// escapes.
TEST(ParseRequestTarget, SplitsRequestTargets) {
  const struct {
    std::string_view in;
    Parts want;
  } cases[] = {
      {"*", {"", std::nullopt, std::nullopt, "*", "", false, std::nullopt, "*"}},
      {"/metrics",
       {"", std::nullopt, std::nullopt, "/metrics", "", false, std::nullopt, "/metrics"}},
      // No fragment: "#" stays where it stands.
      {"/a#b?c", {"", std::nullopt, std::nullopt, "/a#b", "c", false, std::nullopt, "/a#b?c"}},
      {"HTTP://u:p%40ss@h:80/p?q",
       {"http", "u:p%40ss", "h:80", "/p", "q", false, std::nullopt, "http://u:p%40ss@h:80/p?q"}},
      {"http:opaque",
       {"http", std::nullopt, std::nullopt, "opaque", "", false, std::nullopt, "http:opaque"}},
      // Without a scheme, "//" starts a path.
      {"//host/p",
       {"", std::nullopt, std::nullopt, "//host/p", "", false, std::nullopt, "//host/p"}},
      {"http://[fe80::1%25eth0]/",
       {"http", std::nullopt, "[fe80::1%25eth0]", "/", "", false, std::nullopt,
        "http://[fe80::1%25eth0]/"}},
      {"http://h/?q=%zz",
       {"http", std::nullopt, "h", "/", "q=%zz", false, std::nullopt, "http://h/?q=%zz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = utils::ParseRequestTarget(c.in);
    ASSERT_TRUE(u.Ok()) << u.Error().Text();
    ExpectParts(*u, c.want);
  }
}

// Stricter than ParseUrl. Empty input and a schemeless relative path such as "example.com" are
// refused. Because "#" is not a fragment marker, "h#frag" is read as a host and fails on "#".
// Userinfo is checked for bad characters and escapes. A well-formed escape like "%41" is still
// refused in a plain host name, and the password appears unmasked. The control-character reason
// lacks the prefix that ParseUrl adds before it.
TEST(ParseRequestTarget, HoldsHostAndUserinfoToTheStandard) {
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", R"(parse "": empty url)"},
      {"example.com", R"(parse "example.com": invalid URI for request)"},
      {"http://h/\x01", R"(parse "http://h/\x01": invalid control character in URL)"},
      {"http://h#frag/", R"(parse "http://h#frag/": invalid character "#" in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://[fe80::1%25%0A]/", R"(parse "http://[fe80::1%25%0A]/": invalid URL escape "%0A")"},
      // The text is shown as given, password and all.
      {"http://u:pw@h:x/", R"(parse "http://u:pw@h:x/": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = utils::ParseRequestTarget(c.in);
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Error().Text(), c.error);
  }
}

TEST(ParseUrl, ErrorsKeepTheBareReasonAsTheirCause) {
  const struct {
    std::string_view name;
    // Each result is computed when the table is built, so both parses run before the loop starts.
    utils::Result<utils::Url> got;
    std::string_view reason;
  } cases[] = {
      {"page address", utils::ParseUrl("http://h:1x"), R"(invalid port ":1x" after host)"},
      {"request target", utils::ParseRequestTarget("example.com"), "invalid URI for request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.Ok());
    // Checked for null first, so the next line never dereferences a missing cause.
    ASSERT_NE(c.got.Error().Cause(), nullptr);
    EXPECT_EQ(c.got.Error().Cause()->Text(), c.reason);
  }
}

// Only the path changes: userinfo, port, query and fragment come back as they were, and the scheme
// is lower-cased as in String(). A target that fails to parse returns the full parse error, prefix
// included.
TEST(WithPath, ReplacesOnlyThePath) {
  const struct {
    std::string_view target;
    std::string_view path;
    std::string_view want;  // empty: an error
    std::string_view error;
  } cases[] = {
      {"https://u:p@h:1/old?q=1#f", "/new", "https://u:p@h:1/new?q=1#f", ""},
      {"https://status.example.com", "/api/v2/components.json",
       "https://status.example.com/api/v2/components.json", ""},
      {"HTTP://h/x/", "/", "http://h/", ""},
      {"http://h:x/", "/", "", R"(parse "http://h:x/": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = utils::WithPath(c.target, c.path);
    // An empty want marks an error row; no success row here expects an empty string.
    if (c.want.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
