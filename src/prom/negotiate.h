#pragma once

// Content negotiation of the exposition handler: the format from the Accept
// header, the compression from Accept-Encoding. Both headers come from the
// network: any byte sequence gives an answer, never a failure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct Negotiated {
  Format format = Format::kText;
  // Escaping scheme named in the reply's Content-Type: allow-utf-8,
  // underscores, dots or values.
  std::string escaping = "underscores";
};

// One entry of an Accept header.
struct AcceptEntry {
  std::string type;     // lower case; "*" for a wildcard
  std::string subtype;  // lower case; "*" for a wildcard
  double q = 1;
  // Parameters other than q, names in lower case, values as sent; a
  // repeated name keeps its last value.
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view name) const;
};

// The entries in the order they are examined: higher weight first; among
// equal weights, entries without a wildcard before those with one; otherwise
// as sent. Entries whose media range is not type/subtype (or "*") are left
// out; a weight that does not read as a number counts as 0.
std::vector<AcceptEntry> ParseAccept(std::string_view header);

// The format and escaping scheme for an Accept header (empty: no header).
// OpenMetrics is never chosen; no match gives the text format.
Negotiated NegotiateFormat(std::string_view accept);

// The reply's Content-Type, escaping term included.
std::string ContentType(const Negotiated& n);

enum class Encoding { kIdentity, kGzip };

// Compression for an Accept-Encoding header (empty: no header): the offers
// identity and gzip are weighed against every entry ("*" matches either);
// only a strictly greater weight replaces the best so far, and a best weight
// of 0 means uncompressed.
Encoding NegotiateEncoding(std::string_view accept_encoding);

}  // namespace prom
