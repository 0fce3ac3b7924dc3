/*
 * Checks the protocol-buffer encodings of gathered families against the protobuf library itself.
 * The delimited binary form is read back message by message with the library's delimited parser,
 * and its field numbers are compared byte for byte with a hand-encoded family. The text and
 * compact text forms are split into one block or line per family, parsed with TextFormat, and
 * compared with ToProto's serialization. Sample builds five families, one of each metric type,
 * through a Sink so they look exactly as a gathering would produce them.
 */
#include "prom/proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "families.h"
#include "prom/registry.h"

namespace {

namespace pb = io::prometheus::client;
using prometheus::MetricFamily;
using prometheus::MetricType;
using namespace promtest;

// Used as the upper bound of the final histogram bucket.
const double kInf = std::numeric_limits<double>::infinity();

// Tests index the result by position: 0 is the counter, 1 the gauge, 2 the histogram, 3 the
// summary and 4 the untyped family. The names are in ascending order, matching those positions.
std::vector<MetricFamily> Sample() {
  prom::Sink sink;
  sink.Write(Family("c_total", "A counter.", MetricType::Counter,
                    {CounterSeries({{"code", "200"}, {"method", "GET"}}, 3)}));
  sink.Write(Family("g", "A gauge with \"quotes\" and \xc3\xa9.",
                    MetricType::Gauge,
                    {GaugeSeries({{"component", "API"}, {"empty", ""}}, 0.005),
                     GaugeSeries({{"component", "Web"}, {"empty", ""}}, -2)}));
  sink.Write(
      Family("h_seconds", "A histogram.", MetricType::Histogram,
             {HistogramSeries({{"code", "200"}},
                              {{0.005, 1}, {1048576, 2}, {kInf, 3}}, 3, 7.5)}));
  sink.Write(Family("s", "A summary.", MetricType::Summary,
                    {SummarySeries({}, {{0.5, 1}, {0.9, 2}}, 10, 12)}));
  sink.Write(
      Family("u", "Untyped.", MetricType::Untyped, {UntypedSeries({}, 5)}));
  prom::Gathered g = sink.Finish();
  EXPECT_TRUE(g.status.Ok());
  std::vector<prometheus::MetricFamily> out;
  // Copies the MetricFamily out of each gathered entry.
  for (const auto& f : g.families) out.push_back(*f);
  return out;
}

// Reads length-prefixed messages until the parser fails. A failure at a clean end of the stream
// ends the loop normally, and any other failure is reported as trailing garbage.
std::vector<pb::MetricFamily> ParseDelimited(const std::string& data) {
  std::vector<pb::MetricFamily> out;
  // ArrayInputStream takes its size as an int, hence the cast.
  google::protobuf::io::ArrayInputStream in(data.data(),
                                            static_cast<int>(data.size()));
  while (true) {
    pb::MetricFamily mf;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in,
                                                                  &clean_eof)) {
      EXPECT_TRUE(clean_eof)
          << "trailing garbage after " << out.size() << " messages";
      break;
    }
    out.push_back(std::move(mf));
  }
  return out;
}

TEST(ProtoTest, DelimitedRoundTrip) {
  std::vector<pb::MetricFamily> got = ParseDelimited(prom::EncodeProtoDelimited(Sample()));
  ASSERT_EQ(got.size(), 5u);

  const pb::MetricFamily& c = got[0];
  EXPECT_EQ(c.name(), "c_total");
  EXPECT_EQ(c.help(), "A counter.");
  EXPECT_EQ(c.type(), pb::COUNTER);
  ASSERT_EQ(c.metric_size(), 1);
  ASSERT_EQ(c.metric(0).label_size(), 2);
  EXPECT_EQ(c.metric(0).label(0).name(), "code");
  EXPECT_EQ(c.metric(0).label(0).value(), "200");
  EXPECT_EQ(c.metric(0).label(1).name(), "method");
  EXPECT_EQ(c.metric(0).label(1).value(), "GET");
  EXPECT_TRUE(c.metric(0).has_counter());
  EXPECT_FALSE(c.metric(0).has_gauge());
  EXPECT_EQ(c.metric(0).counter().value(), 3);
  // No timestamp was given, so the field is absent rather than zero.
  EXPECT_FALSE(c.metric(0).has_timestamp_ms());

  const pb::MetricFamily& g = got[1];
  EXPECT_EQ(g.name(), "g");
  EXPECT_EQ(g.help(), "A gauge with \"quotes\" and \xc3\xa9.");
  EXPECT_EQ(g.type(), pb::GAUGE);
  ASSERT_EQ(g.metric_size(), 2);
  EXPECT_EQ(g.metric(0).gauge().value(), 0.005);
  EXPECT_EQ(g.metric(1).gauge().value(), -2);
  ASSERT_EQ(g.metric(0).label_size(), 2);
  // The encoder writes the value field even when the value is empty, instead of leaving it out.
  EXPECT_TRUE(g.metric(0).label(1).has_value());  // the empty value is sent
  EXPECT_EQ(g.metric(0).label(1).value(), "");

  const pb::MetricFamily& h = got[2];
  EXPECT_EQ(h.type(), pb::HISTOGRAM);
  ASSERT_EQ(h.metric_size(), 1);
  const pb::Histogram& hist = h.metric(0).histogram();
  EXPECT_EQ(hist.sample_count(), 3u);
  EXPECT_EQ(hist.sample_sum(), 7.5);
  // The +Inf bucket equals the count and is implied.
  ASSERT_EQ(hist.bucket_size(), 2);
  EXPECT_EQ(hist.bucket(0).upper_bound(), 0.005);
  EXPECT_EQ(hist.bucket(0).cumulative_count(), 1u);
  EXPECT_EQ(hist.bucket(1).upper_bound(), 1048576);
  EXPECT_EQ(hist.bucket(1).cumulative_count(), 2u);

  const pb::MetricFamily& s = got[3];
  EXPECT_EQ(s.type(), pb::SUMMARY);
  const pb::Summary& sum = s.metric(0).summary();
  EXPECT_EQ(sum.sample_count(), 10u);
  EXPECT_EQ(sum.sample_sum(), 12);
  ASSERT_EQ(sum.quantile_size(), 2);
  EXPECT_EQ(sum.quantile(1).quantile(), 0.9);
  EXPECT_EQ(sum.quantile(1).value(), 2);

  EXPECT_EQ(got[4].type(), pb::UNTYPED);
  EXPECT_EQ(got[4].metric(0).untyped().value(), 5);
}

TEST(ProtoTest, WireFieldNumbers) {
  // A tiny family encoded by hand from the published schema: the bytes are
  // the contract with Prometheus servers.
  auto f = Family("a", "b", MetricType::Gauge, {GaugeSeries({{"k", "v"}}, 1)});
  std::string got;
  // got starts empty, so afterwards it holds exactly one length-prefixed message.
  prom::AppendProtoDelimited(got, f);
  // clang-format off
  const std::string want(
      "\x1d"                                      // length 29
      "\x0a\x01" "a"                              // name = 1
      "\x12\x01" "b"                              // help = 2
      "\x18\x01"                                  // type = 3: GAUGE (1)
      "\x22\x13"                                  // metric = 4, 19 bytes
      "\x0a\x06" "\x0a\x01" "k" "\x12\x01" "v"      // label = 1 {name = 1, value = 2}
      "\x12\x09" "\x09" "\x00\x00\x00\x00\x00\x00\xf0\x3f",  // gauge = 2 {value = 1.0}
      30);
  // clang-format on
  EXPECT_EQ(got, want);
}

// A hundred labelled series make one family longer than 127 bytes. The delimited length prefix is
// a varint, so it then needs more than one byte.
TEST(ProtoTest, LongFamilyHasMultiByteLengthPrefix) {
  std::vector<prometheus::ClientMetric> series;
  for (int i = 0; i < 100; ++i) {
    series.push_back(GaugeSeries({{"i", std::to_string(1000 + i)}}, i));
  }
  auto f = Family("many", "Many.", MetricType::Gauge, series);
  std::string data = prom::EncodeProtoDelimited({f, f});
  // In a varint, the high bit of the first byte is set when more length bytes follow.
  EXPECT_NE(static_cast<unsigned char>(data[0]) & 0x80, 0);
  auto got = ParseDelimited(data);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].metric_size(), 100);
  EXPECT_EQ(got[1].metric(99).gauge().value(), 99);
}

TEST(ProtoTest, TextFormParsesBack) {
  auto families = Sample();
  std::string text = prom::EncodeProtoText(families);
  EXPECT_NE(text.find("name: \"c_total\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type: COUNTER\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upper_bound: 0.005"), std::string::npos) << text;

  // Messages are separated by an empty line.
  std::vector<std::string> blocks;
  // Splits the text on blank lines, keeping each block's own final newline. Every message,
  // including the last one, must end with a blank line, otherwise start would stop short of the
  // end of the text.
  size_t start = 0, pos;
  while ((pos = text.find("\n\n", start)) != std::string::npos) {
    blocks.push_back(text.substr(start, pos + 1 - start));
    start = pos + 2;
  }
  EXPECT_EQ(start, text.size());
  ASSERT_EQ(blocks.size(), families.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    pb::MetricFamily mf;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(blocks[i], &mf))
        << blocks[i];
    // Compares serialized bytes, so any difference in any field fails the check.
    EXPECT_EQ(mf.SerializeAsString(),
              prom::ToProto(families[i]).SerializeAsString());
  }
}

TEST(ProtoTest, CompactTextIsOneLinePerFamily) {
  auto families = Sample();
  std::string text = prom::EncodeProtoCompactText(families);
  std::vector<std::string> lines;
  size_t start = 0, pos;
  // Every line, including the last, must end with a newline for start to reach the end of the
  // text.
  while ((pos = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  EXPECT_EQ(start, text.size());
  ASSERT_EQ(lines.size(), families.size());
  // Index 4 is the untyped family from Sample.
  EXPECT_EQ(lines[4],
            "name: \"u\" help: \"Untyped.\" type: UNTYPED metric { untyped { "
            "value: 5 } }");
  for (size_t i = 0; i < lines.size(); ++i) {
    pb::MetricFamily mf;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(lines[i], &mf))
        << lines[i];
    EXPECT_EQ(mf.SerializeAsString(),
              prom::ToProto(families[i]).SerializeAsString());
  }
}

// The +Inf bucket holds 2 while the sample count is 5, so it cannot be implied and must stay. In
// Sample it equals the count of 3 and is dropped.
TEST(ProtoTest, InfBucketKeptWhenItDisagreesWithTheCount) {
  auto f = Family("h", "H.", MetricType::Histogram,
                  {HistogramSeries({}, {{1, 1}, {kInf, 2}}, 5, 1)});
  pb::MetricFamily mf = prom::ToProto(f);
  ASSERT_EQ(mf.metric(0).histogram().bucket_size(), 2);
  EXPECT_TRUE(std::isinf(mf.metric(0).histogram().bucket(1).upper_bound()));
}

}  // namespace
