// Content negotiation: the same bytes as an Accept and as an Accept-Encoding
// header. Both come straight from the network.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "prom/negotiate.h"

namespace {

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool IsAllowedContentType(const std::string& ct) {
  static const char* const kFormats[] = {
      "text/plain; version=0.0.4; charset=utf-8",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=text",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=compact-text",
  };
  static const char* const kEscapings[] = {"allow-utf-8", "underscores", "dots", "values"};
  for (const char* f : kFormats) {
    for (const char* e : kEscapings) {
      if (ct == std::string(f) + "; escaping=" + e) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header = fuzz::AsText(data, size);

  const auto entries = prom::ParseAccept(header);
  for (size_t i = 0; i < entries.size(); ++i) {
    const prom::AcceptEntry& e = entries[i];
    FUZZ_CHECK(!HasUpper(e.type) && !HasUpper(e.subtype));
    FUZZ_CHECK(e.subtype.find('/') == std::string::npos);
    FUZZ_CHECK(e.q == e.q);  // never NaN
    // Examined by weight, heaviest first.
    if (i > 0) FUZZ_CHECK(entries[i - 1].q >= e.q);
    for (const auto& [name, value] : e.params) {
      FUZZ_CHECK(name != "q");
      FUZZ_CHECK(!HasUpper(name));
      FUZZ_CHECK(e.Param(name) == &value);
    }
  }

  const prom::Negotiated n = prom::NegotiateFormat(header);
  FUZZ_CHECK(IsAllowedContentType(prom::ContentType(n)));

  const prom::Encoding enc = prom::NegotiateEncoding(header);
  FUZZ_CHECK(enc == prom::Encoding::kIdentity || enc == prom::Encoding::kGzip);
  // No header at all is the same as an empty one: no compression.
  if (header.empty()) FUZZ_CHECK(enc == prom::Encoding::kIdentity);
  return 0;
}
