/*
 * Picks the exposition format, escaping scheme and compression for a scrape from its Accept and
 * Accept-Encoding headers. ParseAccept splits Accept into media ranges with lowercased type,
 * subtype and parameter names, ordered by weight with exact ranges ahead of wildcards.
 * NegotiateFormat walks that order and takes the first range it can serve, falling back to text;
 * ContentType spells the choice back. NegotiateEncoding weighs identity and gzip with a stricter
 * qvalue parser.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/ascii.h"

namespace prom {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Empty pieces are kept: "a,,b" gives three parts and "" gives one empty part, so callers can
// always read fields[0].
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Any number from_chars accepts is kept, including values above 1. A malformed weight becomes 0,
// and NaN is refused because it would break the ordering the sort relies on.
double ParseWeight(std::string_view s) {
  s = utils::TrimBlank(s);
  double q = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), q);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() ||
      std::isnan(q)) {
    return 0;
  }
  return q;
}

bool HasWildcard(const AcceptEntry& e) { return e.type == "*" || e.subtype == "*"; }

bool IsTokenChar(char c) {
  if (utils::IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// qvalue: "0" or "1", optionally followed by "." and digits. Anything else
// makes the entry unusable (-1).
double ParseQValue(std::string_view s) {
  s = utils::TrimBlank(s);
  // "0.75" gives 0 + 7 × 0.1 + 5 × 0.01 = 0.75, while "2" or ".5" give -1.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return q;
  if (s[0] != '.') return -1;
  s.remove_prefix(1);
  double scale = 0.1;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

}  // namespace

const std::string* AcceptEntry::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // ParseAccept stores parameter names lowercased, so `name` must be lowercase; the values
    // compare exactly as given.
    if (k == name) return &v;
  }
  return nullptr;
}

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  for (std::string_view part : Split(header, ',')) {
    std::vector<std::string_view> fields = Split(utils::TrimBlank(part), ';');
    std::string_view range = utils::TrimBlank(fields[0]);
    AcceptEntry e;
    size_t slash = range.find('/');
    if (slash == std::string_view::npos) {
      if (range != "*") continue;
      e.type = "*";
      e.subtype = "*";
    } else {
      std::string_view sub = range.substr(slash + 1);
      // A range with a second '/', such as "a/b/c", is dropped.
      if (sub.find('/') != std::string_view::npos) continue;
      e.type = utils::ToLowerAscii(utils::TrimBlank(range.substr(0, slash)));
      e.subtype = utils::ToLowerAscii(utils::TrimBlank(sub));
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = utils::ToLowerAscii(utils::TrimBlank(f.substr(0, eq)));
      std::string_view value = utils::TrimBlank(f.substr(eq + 1));
      // A later q parameter overrides an earlier one.
      if (name == "q") {
        e.q = ParseWeight(value);
        continue;
      }
      auto it = std::find_if(e.params.begin(), e.params.end(),
                             [&](const auto& p) { return p.first == name; });
      // A repeated parameter keeps its first position and takes the last value.
      if (it != e.params.end()) {
        it->second = std::string(value);
      } else {
        e.params.emplace_back(std::move(name), std::string(value));
      }
    }
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AcceptEntry& a, const AcceptEntry& b) {
                     if (a.q != b.q) return a.q > b.q;
                     return !HasWildcard(a) && HasWildcard(b);
                   });
  return entries;
}

Negotiated NegotiateFormat(std::string_view accept) {
  Negotiated n;
  for (const AcceptEntry& e : ParseAccept(accept)) {
    // The scheme applies from the moment its entry is examined, even when
    // that entry asks for a format that is not offered.
    if (const std::string* esc = e.Param("escaping")) {
      if (*esc == "allow-utf-8" || *esc == "underscores" || *esc == "dots" ||
          *esc == "values") {
        n.escaping = *esc;
      }
    }
    std::string media = e.type + "/" + e.subtype;
    if (media == kProtoType) {
      const std::string* proto = e.Param("proto");
      const std::string* encoding = e.Param("encoding");
      // A protobuf range needs both the exact proto parameter and a known encoding; otherwise the
      // search goes on to the next entry.
      if (proto && *proto == kProtoProtocol && encoding) {
        if (*encoding == "delimited") {
          n.format = Format::kProtoDelimited;
          return n;
        }
        if (*encoding == "text") {
          n.format = Format::kProtoText;
          return n;
        }
        if (*encoding == "compact-text") {
          n.format = Format::kProtoCompactText;
          return n;
        }
      }
    }
    if (media == "text/plain") {
      const std::string* version = e.Param("version");
      // text/plain is served when it has no version, an empty version or 0.0.4; an entry asking
      // for any other version is passed over.
      if (!version || version->empty() || *version == "0.0.4") {
        n.format = Format::kText;
        return n;
      }
    }
  }
  n.format = Format::kText;
  return n;
}

std::string ContentType(const Negotiated& n) {
  std::string ct;
  switch (n.format) {
    case Format::kProtoDelimited:
      ct = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
           "; encoding=delimited";
      break;
    case Format::kProtoText:
      ct = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
           "; encoding=text";
      break;
    case Format::kProtoCompactText:
      ct = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
           "; encoding=compact-text";
      break;
    case Format::kText:
    default:
      ct = "text/plain; version=0.0.4; charset=utf-8";
      break;
  }
  // The escaping parameter is appended for every format, protobuf included.
  return ct + "; escaping=" + n.escaping;
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  struct Entry {
    std::string_view coding;
    double q;
  };
  std::vector<Entry> entries;
  for (std::string_view part : Split(accept_encoding, ',')) {
    std::vector<std::string_view> fields = Split(part, ';');
    std::string_view coding = utils::TrimBlank(fields[0]);
    // A coding containing any non-token character drops the whole entry.
    if (coding.empty() || !std::all_of(coding.begin(), coding.end(), IsTokenChar)) {
      continue;
    }
    double q = 1;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      if (!utils::EqualFoldAscii(utils::TrimBlank(f.substr(0, eq)), "q")) continue;
      // Only the first q parameter counts; an invalid qvalue gives -1, which drops the entry
      // below.
      q = ParseQValue(f.substr(eq + 1));
      break;
    }
    if (q < 0) continue;
    entries.push_back({coding, q});
  }

  // Offers are tried in order, and a later offer wins only with a strictly greater weight, so ties
  // go to identity: "gzip, identity" gives identity, while "gzip;q=1, *;q=0.5" gives gzip.
  constexpr std::string_view kOffers[] = {"identity", "gzip"};
  std::string_view best = "identity";
  double best_q = -1;
  for (std::string_view offer : kOffers) {
    for (const Entry& s : entries) {
      if (s.q > best_q && (s.coding == "*" || utils::EqualFoldAscii(s.coding, offer))) {
        best_q = s.q;
        best = offer;
      }
    }
  }
  // A best weight of 0 means even the best coding was refused; with no usable entries best_q stays
  // -1 and best stays identity.
  if (best_q == 0 || best != "gzip") return Encoding::kIdentity;
  return Encoding::kGzip;
}

}  // namespace prom
