// Target URLs: the lenient parser the page readers use, the replacement of
// the path, the request-target check of the scrape URI, and the redaction of
// passwords for logs and labels.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "utils/uri.h"
#include "utils/url.h"

namespace {

bool SameURL(const utils::Url& a, const utils::Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.has_userinfo == b.has_userinfo &&
         a.host == b.host && a.has_authority == b.has_authority && a.path == b.path &&
         a.query == b.query && a.force_query == b.force_query && a.fragment == b.fragment &&
         a.has_fragment == b.has_fragment;
}

// The paths the readers put on a target.
constexpr std::string_view kReaderPaths[] = {"/", "/api/v2/components.json",
                                             "/api/v2/status.json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto url = utils::ParseUrl(text);
  if (url.Ok()) {
    // What a URL prints reads back as the same URL, and prints the same.
    const std::string printed = url->String();
    auto again = utils::ParseUrl(printed);
    FUZZ_CHECK(again.Ok());
    FUZZ_CHECK(SameURL(*url, *again));
    FUZZ_CHECK(again->String() == printed);

    for (std::string_view path : kReaderPaths) {
      auto with = utils::WithPath(text, path);
      FUZZ_CHECK(with.Ok());
      auto parsed = utils::ParseUrl(*with);
      FUZZ_CHECK(parsed.Ok());
      // Only the path changes; scheme, user, host, query and fragment stay.
      utils::Url expected = *url;
      expected.path = std::string(path);
      FUZZ_CHECK(SameURL(expected, *parsed));
    }
  } else {
    FUZZ_CHECK(!utils::WithPath(text, "/").Ok());
    // The error names the URL, never with its password.
    FUZZ_CHECK(url.Error().Text().starts_with("parse \""));
  }

  if (auto status = utils::ValidateURI(text); !status.Ok()) {
    FUZZ_CHECK(status.Error().Text().starts_with("invalid URI format: ") ||
               status.Error().Text().starts_with("unsupported scheme: "));
  }

  const std::string redacted = utils::RedactPassword(text);
  FUZZ_CHECK(utils::RedactPassword(redacted) == redacted);
  if (redacted != text) FUZZ_CHECK(redacted.find(":xxxxx@") != std::string::npos);
  return 0;
}
