#include "prom/negotiate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using prom::Encoding;
using prom::Format;

const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

struct AcceptCase {
  std::string accept;
  Format format;
  std::string escaping;
};

const char* formatName(Format f) {
  switch (f) {
    case Format::Text:
      return "text";
    case Format::ProtoDelimited:
      return "delimited";
    case Format::ProtoText:
      return "proto-text";
    case Format::ProtoCompactText:
      return "compact-text";
  }
  return "?";
}

TEST(NegotiateFormatTest, Table) {
  const AcceptCase cases[] = {
      // No header, or only OpenMetrics: the text format, default scheme.
      {"", Format::Text, "underscores"},
      {"application/openmetrics-text", Format::Text, "underscores"},
      {"application/openmetrics-text;version=1.0.0", Format::Text,
       "underscores"},
      {"text/plain", Format::Text, "underscores"},
      {"text/plain;version=0.0.4", Format::Text, "underscores"},
      {"text/plain;version=", Format::Text, "underscores"},
      {"text/plain;version=1.0.0", Format::Text, "underscores"},
      {"*/*", Format::Text, "underscores"},
      {"*", Format::Text, "underscores"},
      {"application/json", Format::Text, "underscores"},
      // The protocol-buffer encodings.
      {kProto + ";encoding=delimited", Format::ProtoDelimited, "underscores"},
      {kProto + ";encoding=text", Format::ProtoText, "underscores"},
      {kProto + ";encoding=compact-text", Format::ProtoCompactText,
       "underscores"},
      {kProto + "; encoding=delimited", Format::ProtoDelimited, "underscores"},
      {"application/vnd.google.protobuf; encoding=delimited; "
       "proto=io.prometheus.client.MetricFamily",
       Format::ProtoDelimited, "underscores"},
      {kProto + ";encoding=json", Format::Text, "underscores"},
      {kProto, Format::Text, "underscores"},
      {"application/vnd.google.protobuf;encoding=delimited", Format::Text,
       "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       Format::Text, "underscores"},
      // Escaping schemes.
      {"text/plain;version=0.0.4;escaping=allow-utf-8", Format::Text,
       "allow-utf-8"},
      {"text/plain;escaping=dots", Format::Text, "dots"},
      {"text/plain;escaping=values", Format::Text, "values"},
      {"text/plain;escaping=underscores", Format::Text, "underscores"},
      {"text/plain;escaping=bogus", Format::Text, "underscores"},
      {"text/plain;escaping=Allow-UTF-8", Format::Text, "underscores"},
      {kProto + ";encoding=delimited;escaping=allow-utf-8",
       Format::ProtoDelimited, "allow-utf-8"},
      // Examined entries set the scheme whether or not they match.
      {"application/openmetrics-text;escaping=allow-utf-8,text/"
       "plain;version=0.0.4",
       Format::Text, "allow-utf-8"},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.9,"
       "text/plain;version=0.0.4;q=0.5",
       Format::Text, "allow-utf-8"},
      {"application/openmetrics-text;escaping=allow-utf-8", Format::Text,
       "allow-utf-8"},
      {"application/json;escaping=dots, " + kProto + ";encoding=text",
       Format::ProtoText, "dots"},
      {"text/*;escaping=dots;q=0.9, text/plain;q=0.8", Format::Text, "dots"},
      // ...an unknown value leaves the scheme as it was...
      {"application/openmetrics-text;escaping=dots, text/plain;escaping=bogus",
       Format::Text, "dots"},
      // ...and entries after the match are never examined.
      {"text/plain, application/json;escaping=dots", Format::Text,
       "underscores"},
      {"text/plain;escaping=dots, text/plain;escaping=values", Format::Text,
       "dots"},
      // Weights.
      {"text/plain;q=0.5, " + kProto + ";encoding=delimited;q=0.9",
       Format::ProtoDelimited, "underscores"},
      {kProto + ";encoding=delimited;q=0.2, text/plain;version=0.0.4;q=0.3",
       Format::Text, "underscores"},
      {"text/plain;q=abc, " + kProto + ";encoding=delimited;q=0.1",
       Format::ProtoDelimited, "underscores"},
      {"text/plain;q=nan, " + kProto + ";encoding=delimited;q=0.1",
       Format::ProtoDelimited, "underscores"},
      {kProto + ";encoding=delimited;q=0, text/plain;q=-1",
       Format::ProtoDelimited, "underscores"},
      // Equal weights: specific types before wildcards, else as sent.
      {"*/*;escaping=dots, text/plain", Format::Text, "underscores"},
      {"text/*;escaping=dots, text/plain", Format::Text, "underscores"},
      {"*/*;escaping=dots;q=0.5, text/plain;q=0.4", Format::Text, "dots"},
      {kProto + ";encoding=text, text/plain", Format::ProtoText, "underscores"},
      {"text/plain, " + kProto + ";encoding=text", Format::Text, "underscores"},
      {kProto + ";encoding=compact-text;q=0.5, " + kProto +
           ";encoding=text;q=0.5",
       Format::ProtoCompactText, "underscores"},
      // What Prometheus servers send.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;"
       "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::Text, "underscores"},
      {kProto +
           ";encoding=delimited,application/openmetrics-text;version=1.0.0;"
           "q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,text/"
           "plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::ProtoDelimited, "underscores"},
      // Case of types and parameter names does not matter; values do.
      {"Application/"
       "Vnd.Google.Protobuf;Proto=io.prometheus.client.MetricFamily;"
       "ENCODING=delimited",
       Format::ProtoDelimited, "underscores"},
      {"TEXT/PLAIN;ESCAPING=dots", Format::Text, "dots"},
      // Hostile or broken headers.
      {",,,;;;===", Format::Text, "underscores"},
      {"text/plain/extra;escaping=dots", Format::Text, "underscores"},
      {"/;escaping=dots", Format::Text, "dots"},
      {";escaping=dots", Format::Text, "underscores"},
      {"\xff\xfe/\x01;escaping=\xff", Format::Text, "underscores"},
      {"text/plain;escaping", Format::Text, "underscores"},
      {"text/plain;q=1e999999", Format::Text, "underscores"},
      {std::string(100000, ','), Format::Text, "underscores"},
      {std::string(50000, ';') + "escaping=dots", Format::Text, "underscores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept: " + c.accept.substr(0, 200));
    prom::Negotiated n = prom::NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format) << formatName(n.format);
    EXPECT_EQ(n.escaping, c.escaping);
  }
}

TEST(NegotiateFormatTest, ContentTypes) {
  struct {
    Format format;
    const char* escaping;
    const char* want;
  } cases[] = {
      {Format::Text, "underscores",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {Format::Text, "allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {Format::ProtoDelimited, "underscores",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {Format::ProtoText, "dots",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=dots"},
      {Format::ProtoCompactText, "values",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prom::ContentType({c.format, c.escaping}), c.want);
  }
}

TEST(ParseAcceptTest, OrderAndParameters) {
  auto entries = prom::ParseAccept(
      "*/*;q=0.5, text/*;q=0.5, text/plain ; version=0.0.4 ;q=0.5, "
      "application/json, image/png;q=0.7;x=1;x=2, bogus");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].type + "/" + entries[0].subtype, "application/json");
  EXPECT_EQ(entries[1].type + "/" + entries[1].subtype, "image/png");
  EXPECT_EQ(entries[1].q, 0.7);
  ASSERT_NE(entries[1].Param("x"), nullptr);
  EXPECT_EQ(*entries[1].Param("x"), "2");
  EXPECT_EQ(entries[2].type + "/" + entries[2].subtype, "text/plain");
  ASSERT_NE(entries[2].Param("version"), nullptr);
  EXPECT_EQ(*entries[2].Param("version"), "0.0.4");
  EXPECT_EQ(entries[2].Param("q"), nullptr);
  EXPECT_EQ(entries[3].type + "/" + entries[3].subtype, "*/*");
  EXPECT_EQ(entries[4].type + "/" + entries[4].subtype, "text/*");
}

struct EncodingCase {
  std::string header;
  Encoding want;
};

TEST(NegotiateEncodingTest, Table) {
  const EncodingCase cases[] = {
      {"", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"gzip;q=0", Encoding::Identity},
      {"*", Encoding::Identity},
      {"gzip, *", Encoding::Identity},
      {"*, gzip", Encoding::Identity},
      {"gzip, deflate, br", Encoding::Gzip},
      {"deflate, br", Encoding::Identity},
      {"identity", Encoding::Identity},
      {"identity;q=0.5, gzip", Encoding::Gzip},
      {"gzip;q=0.5, identity", Encoding::Identity},
      {"gzip;q=0.8, *;q=0.1", Encoding::Gzip},
      {"*;q=0.1, gzip;q=0.8", Encoding::Gzip},
      {"*;q=0", Encoding::Identity},
      {"identity;q=0, gzip;q=0", Encoding::Identity},
      {"identity;q=0, gzip;q=0.001", Encoding::Gzip},
      {"gzip;q=1.0", Encoding::Gzip},
      {"gzip;q=0.000", Encoding::Identity},
      {"gzip;q=abc", Encoding::Identity},
      {"gzip;q=2", Encoding::Identity},
      {"gzip;q=", Encoding::Identity},
      {"gzip;level=9", Encoding::Gzip},
      {" gzip ; q=0.5 ", Encoding::Gzip},
      {"GZIP", Encoding::Gzip},
      {"x-gzip", Encoding::Identity},
      {"gzip;q=0.5, gzip;q=0", Encoding::Gzip},
      {"gzip;q=0, gzip;q=0.5", Encoding::Gzip},
      {";;;,,,", Encoding::Identity},
      {"\xff\xfe", Encoding::Identity},
      {"gz ip", Encoding::Identity},
      {"gzip;q=0." + std::string(100000, '9'), Encoding::Gzip},
      {std::string(100000, ',') + "gzip", Encoding::Gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Accept-Encoding: " + c.header.substr(0, 200));
    EXPECT_EQ(prom::NegotiateEncoding(c.header) == Encoding::Gzip,
              c.want == Encoding::Gzip);
  }
}

}  // namespace
