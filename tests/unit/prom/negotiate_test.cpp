/*
 * Table tests for content negotiation: an Accept header must yield the expected format and
 * escaping scheme, and an Accept-Encoding header must turn gzip on or off. The content type
 * written back is checked as an exact string for each format and scheme pair. ParseAccept is
 * tested directly for how it orders entries, drops malformed ones and keeps parameters. Each case
 * is checked on its own, with no state shared between calls.
 */
#include "prom/negotiate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using prom::Encoding;
using prom::Format;

// The protobuf media type with its proto parameter. The cases append an encoding to it, and
// without a recognised encoding the expected format falls back to text.
const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// The expected escaping is held as the scheme's name string.
struct AcceptCase {
  std::string accept;
  Format format;
  std::string escaping;
};

// Used only to print the format received when a case fails. The "?" after the switch covers a
// value outside the listed enumerators.
const char* FormatName(Format f) {
  switch (f) {
    case Format::kText:
      return "text";
    case Format::kProtoDelimited:
      return "delimited";
    case Format::kProtoText:
      return "proto-text";
    case Format::kProtoCompactText:
      return "compact-text";
  }
  return "?";
}

TEST(NegotiateFormatTest, Table) {
  // Weights decide first. For example, "text/plain;q=0.5" against delimited with q=0.9 picks
  // delimited. A weight that does not parse, such as q=abc or q=nan, makes its entry lose even to
  // q=0.1. An entry at q=0 still beats one at q=-1. The headers of 100000 commas or 50000
  // semicolons check that very long input still falls back to the defaults.
  const AcceptCase cases[] = {
      // No header, or only OpenMetrics: the text format, default scheme.
      {"", Format::kText, "underscores"},
      {"application/openmetrics-text", Format::kText, "underscores"},
      {"application/openmetrics-text;version=1.0.0", Format::kText, "underscores"},
      {"text/plain", Format::kText, "underscores"},
      {"text/plain;version=0.0.4", Format::kText, "underscores"},
      {"text/plain;version=", Format::kText, "underscores"},
      {"text/plain;version=1.0.0", Format::kText, "underscores"},
      {"*/*", Format::kText, "underscores"},
      {"*", Format::kText, "underscores"},
      {"application/json", Format::kText, "underscores"},
      // The protocol-buffer encodings.
      {kProto + ";encoding=delimited", Format::kProtoDelimited, "underscores"},
      {kProto + ";encoding=text", Format::kProtoText, "underscores"},
      {kProto + ";encoding=compact-text", Format::kProtoCompactText, "underscores"},
      {kProto + "; encoding=delimited", Format::kProtoDelimited, "underscores"},
      {"application/vnd.google.protobuf; encoding=delimited; "
       "proto=io.prometheus.client.MetricFamily",
       Format::kProtoDelimited, "underscores"},
      {kProto + ";encoding=json", Format::kText, "underscores"},
      {kProto, Format::kText, "underscores"},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText, "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText,
       "underscores"},
      // Escaping schemes.
      {"text/plain;version=0.0.4;escaping=allow-utf-8", Format::kText, "allow-utf-8"},
      {"text/plain;escaping=dots", Format::kText, "dots"},
      {"text/plain;escaping=values", Format::kText, "values"},
      {"text/plain;escaping=underscores", Format::kText, "underscores"},
      {"text/plain;escaping=bogus", Format::kText, "underscores"},
      {"text/plain;escaping=Allow-UTF-8", Format::kText, "underscores"},
      {kProto + ";encoding=delimited;escaping=allow-utf-8", Format::kProtoDelimited, "allow-utf-8"},
      // Examined entries set the scheme whether or not they match.
      {"application/openmetrics-text;escaping=allow-utf-8,text/"
       "plain;version=0.0.4",
       Format::kText, "allow-utf-8"},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.9,"
       "text/plain;version=0.0.4;q=0.5",
       Format::kText, "allow-utf-8"},
      {"application/openmetrics-text;escaping=allow-utf-8", Format::kText, "allow-utf-8"},
      {"application/json;escaping=dots, " + kProto + ";encoding=text", Format::kProtoText, "dots"},
      {"text/*;escaping=dots;q=0.9, text/plain;q=0.8", Format::kText, "dots"},
      // ...an unknown value leaves the scheme as it was...
      {"application/openmetrics-text;escaping=dots, text/plain;escaping=bogus", Format::kText,
       "dots"},
      // ...and entries after the match are never examined.
      {"text/plain, application/json;escaping=dots", Format::kText, "underscores"},
      {"text/plain;escaping=dots, text/plain;escaping=values", Format::kText, "dots"},
      // Weights.
      {"text/plain;q=0.5, " + kProto + ";encoding=delimited;q=0.9", Format::kProtoDelimited,
       "underscores"},
      {kProto + ";encoding=delimited;q=0.2, text/plain;version=0.0.4;q=0.3", Format::kText,
       "underscores"},
      {"text/plain;q=abc, " + kProto + ";encoding=delimited;q=0.1", Format::kProtoDelimited,
       "underscores"},
      {"text/plain;q=nan, " + kProto + ";encoding=delimited;q=0.1", Format::kProtoDelimited,
       "underscores"},
      {kProto + ";encoding=delimited;q=0, text/plain;q=-1", Format::kProtoDelimited, "underscores"},
      // Equal weights: specific types before wildcards, else as sent.
      {"*/*;escaping=dots, text/plain", Format::kText, "underscores"},
      {"text/*;escaping=dots, text/plain", Format::kText, "underscores"},
      {"*/*;escaping=dots;q=0.5, text/plain;q=0.4", Format::kText, "dots"},
      {kProto + ";encoding=text, text/plain", Format::kProtoText, "underscores"},
      {"text/plain, " + kProto + ";encoding=text", Format::kText, "underscores"},
      {kProto + ";encoding=compact-text;q=0.5, " + kProto + ";encoding=text;q=0.5",
       Format::kProtoCompactText, "underscores"},
      // What Prometheus servers send.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;"
       "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText, "underscores"},
      {kProto + ";encoding=delimited,application/openmetrics-text;version=1.0.0;"
                "q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,text/"
                "plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited, "underscores"},
      // Case of types and parameter names does not matter; values do.
      {"Application/"
       "Vnd.Google.Protobuf;Proto=io.prometheus.client.MetricFamily;"
       "ENCODING=delimited",
       Format::kProtoDelimited, "underscores"},
      {"TEXT/PLAIN;ESCAPING=dots", Format::kText, "dots"},
      // Hostile or broken headers.
      {",,,;;;===", Format::kText, "underscores"},
      {"text/plain/extra;escaping=dots", Format::kText, "underscores"},
      {"/;escaping=dots", Format::kText, "dots"},
      {";escaping=dots", Format::kText, "underscores"},
      {"\xff\xfe/\x01;escaping=\xff", Format::kText, "underscores"},
      {"text/plain;escaping", Format::kText, "underscores"},
      {"text/plain;q=1e999999", Format::kText, "underscores"},
      {std::string(100000, ','), Format::kText, "underscores"},
      {std::string(50000, ';') + "escaping=dots", Format::kText, "underscores"},
  };
  // The trace is cut to 200 characters so the 100000-character headers do not flood failure
  // output.
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept: " + c.accept.substr(0, 200));
    prom::Negotiated n = prom::NegotiateFormat(c.accept);
    // On a mismatch, prints the name of the format that was actually chosen.
    EXPECT_EQ(n.format, c.format) << FormatName(n.format);
    EXPECT_EQ(n.escaping, c.escaping);
  }
}

// Every content type ends with the escaping parameter, even the default underscores. The text
// format also carries a version and a charset.
TEST(NegotiateFormatTest, ContentTypes) {
  struct {
    Format format;
    const char* escaping;
    const char* want;
  } cases[] = {
      {Format::kText, "underscores",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {Format::kText, "allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {Format::kProtoDelimited, "underscores",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {Format::kProtoText, "dots",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=dots"},
      {Format::kProtoCompactText, "values",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
  };
  for (const auto& c : cases) {
    // The format and escaping are built in place as the argument.
    EXPECT_EQ(prom::ContentType({c.format, c.escaping}), c.want);
  }
}

// Six entries are written and five are expected back. Order is by weight first: json at 1, png at
// 0.7, then the three at 0.5. Among equal weights, the specific text/plain comes before both
// wildcards, and the wildcards keep the order they were sent in.
TEST(ParseAcceptTest, OrderAndParameters) {
  auto entries = prom::ParseAccept(
      "*/*;q=0.5, text/*;q=0.5, text/plain ; version=0.0.4 ;q=0.5, "
      "application/json, image/png;q=0.7;x=1;x=2, bogus");
  // bogus has no slash, so it is dropped.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].type + "/" + entries[0].subtype, "application/json");
  EXPECT_EQ(entries[1].type + "/" + entries[1].subtype, "image/png");
  EXPECT_EQ(entries[1].q, 0.7);
  ASSERT_NE(entries[1].Param("x"), nullptr);
  // x is given twice, and the later value, 2, is the one kept.
  EXPECT_EQ(*entries[1].Param("x"), "2");
  EXPECT_EQ(entries[2].type + "/" + entries[2].subtype, "text/plain");
  ASSERT_NE(entries[2].Param("version"), nullptr);
  EXPECT_EQ(*entries[2].Param("version"), "0.0.4");
  // q is taken out as the weight and is not kept among the parameters.
  EXPECT_EQ(entries[2].Param("q"), nullptr);
  EXPECT_EQ(entries[3].type + "/" + entries[3].subtype, "*/*");
  EXPECT_EQ(entries[4].type + "/" + entries[4].subtype, "text/*");
}

struct EncodingCase {
  std::string header;
  Encoding want;
};

// The cases show that gzip is chosen only when its weight is positive, at most 1, and above that
// of identity. A tie with identity or with "*", as in "gzip, *", goes to identity. A repeated gzip
// entry is chosen if either entry has a positive weight. x-gzip and "gz ip" are not treated as
// gzip.
TEST(NegotiateEncodingTest, Table) {
  const EncodingCase cases[] = {
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"gzip;q=0", Encoding::kIdentity},
      {"*", Encoding::kIdentity},
      {"gzip, *", Encoding::kIdentity},
      {"*, gzip", Encoding::kIdentity},
      {"gzip, deflate, br", Encoding::kGzip},
      {"deflate, br", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      {"identity;q=0.5, gzip", Encoding::kGzip},
      {"gzip;q=0.5, identity", Encoding::kIdentity},
      {"gzip;q=0.8, *;q=0.1", Encoding::kGzip},
      {"*;q=0.1, gzip;q=0.8", Encoding::kGzip},
      {"*;q=0", Encoding::kIdentity},
      {"identity;q=0, gzip;q=0", Encoding::kIdentity},
      {"identity;q=0, gzip;q=0.001", Encoding::kGzip},
      {"gzip;q=1.0", Encoding::kGzip},
      {"gzip;q=0.000", Encoding::kIdentity},
      {"gzip;q=abc", Encoding::kIdentity},
      {"gzip;q=2", Encoding::kIdentity},
      {"gzip;q=", Encoding::kIdentity},
      {"gzip;level=9", Encoding::kGzip},
      {" gzip ; q=0.5 ", Encoding::kGzip},
      {"GZIP", Encoding::kGzip},
      {"x-gzip", Encoding::kIdentity},
      {"gzip;q=0.5, gzip;q=0", Encoding::kGzip},
      {"gzip;q=0, gzip;q=0.5", Encoding::kGzip},
      {";;;,,,", Encoding::kIdentity},
      {"\xff\xfe", Encoding::kIdentity},
      {"gz ip", Encoding::kIdentity},
      {"gzip;q=0." + std::string(100000, '9'), Encoding::kGzip},
      {std::string(100000, ',') + "gzip", Encoding::kGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept-Encoding: " + c.header.substr(0, 200));
    // Only checks whether gzip was chosen, since gzip is the only outcome other than identity in
    // the table.
    EXPECT_EQ(prom::NegotiateEncoding(c.header) == Encoding::kGzip, c.want == Encoding::kGzip);
  }
}

}  // namespace
