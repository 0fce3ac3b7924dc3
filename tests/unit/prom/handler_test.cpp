/*
 * Tests prom::Serve against registries whose collectors write hand-made families, checking status,
 * headers and body for each request. The Accept value picks the format: empty gives text, an
 * OpenMetrics request still gets text, and the delimited protobuf type gets delimited MetricFamily
 * messages. Any escaping scheme in Accept is copied into the reply's Content-Type. Accept-Encoding
 * "gzip" compresses the body, while "gzip;q=0", "*" and "gzip, *" leave it plain. A failed
 * gathering gives a 500 whose plain body holds only the error text. ProbeLike supplies a small
 * two-family registry, and Gunzip inflates with zlib so compressed bodies can be compared with
 * plain ones.
 */
#include "prom/handler.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "families.h"
#include "prom/proto.h"
#include "prom/text.h"

namespace {

using prometheus::MetricType;
using testing::Pair;
using testing::UnorderedElementsAre;
using namespace promtest;

// Expected Content-Type of every text reply here whose Accept names no escaping scheme;
// underscores is what Serve reports in that case.
const char* kTextType =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// Hands each Collect call straight to the stored function, so a test's lambda writes its families
// into whatever sink the registry passes.
class FuncCollector : public prom::Collector {
 public:
  explicit FuncCollector(std::function<void(prom::Sink&)> f)
      : f_(std::move(f)) {}
  void Collect(prom::Sink& sink) override { f_(sink); }

 private:
  std::function<void(prom::Sink&)> f_;
};

// A registry like a probe's: build information, then a collector that
// reports the page it reads.
std::unique_ptr<prom::Registry> ProbeLike(std::string target) {
  // Build information is registered first, yet TextByDefault expects statuspage_overall before
  // vantel_build_info, so the output is ordered by family name, not by registration.
  auto r = std::make_unique<prom::Registry>();
  r->Register(std::make_shared<FuncCollector>([](prom::Sink& s) {
    s.Write(Family("vantel_build_info",
                   "Build information about the main module: its path, version and checksum.",
                   MetricType::Gauge,
                   {GaugeSeries({{"checksum", ""}, {"path", "vantel"}, {"version", "(devel)"}}, 1)}));
  }));
  // The target is captured by copy because the collector is called during Serve, after ProbeLike
  // has returned.
  r->Register(std::make_shared<FuncCollector>([target](prom::Sink& s) {
    s.Write(Family("statuspage_overall", "Overall.", MetricType::Gauge,
                   {GaugeSeries({{"service", "unknown"}, {"status_page_url", target}}, 0)}));
  }));
  return r;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib expect a gzip header and trailer instead of a zlib wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // Each pass drains at most 4096 bytes; the loop stops when inflate returns anything but Z_OK,
  // and only Z_STREAM_END means the whole member and its trailer were read.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(ServeTest, TextByDefault) {
  // With empty Accept and Accept-Encoding the reply has exactly one header, so no Content-Encoding
  // is added.
  prom::Reply r = prom::Serve(*ProbeLike("https://status.example.com"), "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, UnorderedElementsAre(Pair("Content-Type", kTextType)));
  EXPECT_EQ(r.Body(),
            "# HELP statuspage_overall Overall.\n"
            "# TYPE statuspage_overall gauge\n"
            "statuspage_overall{service=\"unknown\",status_page_url=\"https://"
            "status.example.com\"} 0\n"
            "# HELP vantel_build_info Build information about the main module: "
            "its path, version and checksum.\n"
            "# TYPE vantel_build_info gauge\n"
            "vantel_build_info{checksum=\"\",path=\"vantel\",version=\"(devel)"
            "\"} 1\n");
}

TEST(ServeTest, EmptyGatheringIsAnEmptyBody) {
  prom::Registry empty;
  prom::Reply r = prom::Serve(empty, "", "");
  EXPECT_EQ(r.status, 200);
  // The lower-case name still finds Content-Type, and an absent header reads as an empty string.
  EXPECT_EQ(r.Header("content-type"), kTextType);
  EXPECT_EQ(r.Body(), "");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
}

TEST(ServeTest, OpenMetricsIsNeverOffered) {
  prom::Reply r = prom::Serve(*ProbeLike("u"), "application/openmetrics-text", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kTextType);
  EXPECT_THAT(r.Body(), testing::StartsWith("# HELP "));
}

// Text wins because OpenMetrics is never served, but the allow-utf-8 scheme from the OpenMetrics
// entry still ends up in the text Content-Type.
TEST(ServeTest, EscapingSchemeGoesIntoContentType) {
  prom::Reply r = prom::Serve(*ProbeLike("u"),
                              "application/openmetrics-text;escaping=allow-utf-8;q=0.9, "
                              "text/plain;version=0.0.4;q=0.5",
                              "");
  EXPECT_EQ(r.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
}

TEST(ServeTest, GzipWhenAsked) {
  prom::Reply plain = prom::Serve(*ProbeLike("u"), "", "");
  // Both replies come from fresh registries built the same way, so the inflated body must match
  // the plain one byte for byte.
  prom::Reply zipped = prom::Serve(*ProbeLike("u"), "", "gzip");
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.Header("Content-Type"), kTextType);
  EXPECT_EQ(Gunzip(zipped.Body()), plain.Body());

  for (const char* ae : {"gzip;q=0", "*", "gzip, *"}) {
    prom::Reply r = prom::Serve(*ProbeLike("u"), "", ae);
    EXPECT_EQ(r.Header("Content-Encoding"), "") << ae;
    EXPECT_EQ(r.Body(), plain.Body()) << ae;
  }
}

TEST(ServeTest, ProtobufDelimited) {
  prom::Reply r =
      prom::Serve(*ProbeLike("https://x"),
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited",
                  "");
  EXPECT_EQ(r.Header("Content-Type"),
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  const std::string body = r.Body();
  google::protobuf::io::ArrayInputStream in(body.data(), static_cast<int>(body.size()));
  std::vector<std::string> names;
  io::prometheus::client::MetricFamily mf;
  while (google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in,
                                                                  nullptr)) {
    names.push_back(mf.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"statuspage_overall",
                                             "vantel_build_info"}));
}

// The repeated label name "a" makes gathering fail; the expected error text comes from the
// registry's own Gather, and the 500 body must not contain the valid "good" family.
TEST(ServeTest, GatheringErrorIs500WithNothingGathered) {
  prom::Registry reg;
  reg.Register(std::make_shared<FuncCollector>([](prom::Sink& s) {
    s.Write(Family("good", "G.", MetricType::Gauge, {GaugeSeries({}, 1)}));
    s.Write(Family("bad", "B.", MetricType::Gauge,
                   {GaugeSeries({{"a", "1"}, {"a", "2"}}, 1)}));
  }));
  std::string error = reg.Gather().status.Error().Text();

  for (const char* ae : {"", "gzip"}) {
    prom::Reply r = prom::Serve(reg, "", ae);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(
        r.headers,
        UnorderedElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                             Pair("X-Content-Type-Options", "nosniff")));
    EXPECT_EQ(r.Body(), "An error has occurred while serving metrics:\n\n" +
                          error + "\n");
    EXPECT_EQ(r.Body().find("good"), std::string::npos);
  }
}

// Three writes of "x": the second repeats the first series and the third also changes the help
// text, so two errors are framed one per "* " line after a count.
TEST(ServeTest, SeveralErrorsFramedInThe500Body) {
  prom::Registry reg;
  reg.Register(std::make_shared<FuncCollector>([](prom::Sink& s) {
    s.Write(Family("x", "X.", MetricType::Gauge, {GaugeSeries({}, 1)}));
    s.Write(Family("x", "X.", MetricType::Gauge, {GaugeSeries({}, 2)}));
    s.Write(Family("x", "Y.", MetricType::Gauge, {GaugeSeries({}, 3)}));
  }));
  prom::Reply r = prom::Serve(reg, "", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.Body(),
              testing::StartsWith(
                  "An error has occurred while serving metrics:\n\n"
                  "2 error(s) occurred:\n* collected metric \"x\" {} was "
                  "collected before"));
  EXPECT_THAT(
      r.Body(),
      testing::EndsWith("\n* collected metric x {} has help \"Y.\" but should "
                        "have \"X.\"\n"));
}

// Encode must produce, for each Format, exactly what that format's own encoder returns.
TEST(ServeTest, EncodeMatchesTheEncoders) {
  auto fams = std::vector<prometheus::MetricFamily>{
      Family("g", "G.", MetricType::Gauge, {GaugeSeries({}, 1)})};
  EXPECT_EQ(prom::Encode(prom::Format::kText, fams), prom::EncodeText(fams));
  EXPECT_EQ(prom::Encode(prom::Format::kProtoDelimited, fams), prom::EncodeProtoDelimited(fams));
  EXPECT_EQ(prom::Encode(prom::Format::kProtoText, fams), prom::EncodeProtoText(fams));
  EXPECT_EQ(prom::Encode(prom::Format::kProtoCompactText, fams),
            prom::EncodeProtoCompactText(fams));
}

}  // namespace
