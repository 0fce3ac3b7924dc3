/*
 * Converts client-library metric families into io.prometheus.client protobuf messages and
 * serializes them in three ways. ToProto builds one message through WireType and FillMetric. Each
 * Append function appends one family's encoding to a caller's string, and each Encode function
 * joins those for a whole vector through EncodeAll. The delimited form puts each message's byte
 * size before it as a base-128 varint so a reader can split the stream, while the two text forms
 * use the protobuf TextFormat printer. Calls share no state.
 */
#include "prom/proto.h"

#include <google/protobuf/text_format.h>

#include <cmath>

namespace prom {
namespace {

namespace pb = io::prometheus::client;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

pb::MetricType WireType(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return pb::COUNTER;
    case MetricType::Gauge:
      return pb::GAUGE;
    case MetricType::Summary:
      return pb::SUMMARY;
    case MetricType::Histogram:
      return pb::HISTOGRAM;
    case MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

// The metric type decides which single value field is filled. Labels are copied in the order the
// series holds them.
void FillMetric(pb::Metric& out, const ClientMetric& m, MetricType type) {
  for (const auto& lp : m.label) {
    auto* l = out.add_label();
    l->set_name(lp.name);
    l->set_value(lp.value);
  }
  switch (type) {
    case MetricType::Counter:
      out.mutable_counter()->set_value(m.counter.value);
      break;
    case MetricType::Gauge:
      out.mutable_gauge()->set_value(m.gauge.value);
      break;
    case MetricType::Summary: {
      auto* s = out.mutable_summary();
      s->set_sample_count(m.summary.sample_count);
      s->set_sample_sum(m.summary.sample_sum);
      for (const auto& q : m.summary.quantile) {
        auto* pq = s->add_quantile();
        pq->set_quantile(q.quantile);
        pq->set_value(q.value);
      }
      break;
    }
    case MetricType::Histogram: {
      auto* h = out.mutable_histogram();
      h->set_sample_count(m.histogram.sample_count);
      h->set_sample_sum(m.histogram.sample_sum);
      const auto& buckets = m.histogram.bucket;
      size_t n = buckets.size();
      // Example: buckets le=1 with count 3 and le=+Inf with count 5, and sample_count 5, write
      // only le=1. If the +Inf count were 4, both buckets would be written.
      if (n > 0 && std::isinf(buckets.back().upper_bound) &&
          buckets.back().upper_bound > 0 &&
          buckets.back().cumulative_count == m.histogram.sample_count) {
        --n;
      }
      for (size_t i = 0; i < n; ++i) {
        auto* b = h->add_bucket();
        b->set_cumulative_count(buckets[i].cumulative_count);
        b->set_upper_bound(buckets[i].upper_bound);
      }
      break;
    }
    case MetricType::Untyped:
    // Any type value outside the four named ones is written as untyped, matching WireType's
    // fallback.
    default:
      out.mutable_untyped()->set_value(m.untyped.value);
      break;
  }
}

// Seven bits per byte, lowest first, with the high bit set on all but the last byte. For example,
// 300 gives 0xAC then 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

template <typename Append>
std::string EncodeAll(const std::vector<MetricFamily>& families, Append append) {
  std::string out;
  for (const auto& f : families) append(out, f);
  return out;
}

}  // namespace

pb::MetricFamily ToProto(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(WireType(family.type));
  for (const auto& m : family.metric) FillMetric(*out.add_metric(), m, family.type);
  return out;
}

void AppendProtoDelimited(std::string& out, const MetricFamily& family) {
  pb::MetricFamily msg = ToProto(family);
  // The prefix is the size of this same message, so a reader takes exactly that many bytes after
  // the varint as one family.
  AppendVarint(out, msg.ByteSizeLong());
  msg.AppendToString(&out);
}

void AppendProtoText(std::string& out, const MetricFamily& family) {
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  // Prints valid UTF-8 in names, help and label values as is, rather than escaping every non-ASCII
  // byte.
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString(ToProto(family), &text);
  out += text;
  // Multi-line output already ends its last field with a line feed, so this second one leaves a
  // blank line between families.
  out += '\n';
}

void AppendProtoCompactText(std::string& out, const MetricFamily& family) {
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(true);
  printer.PrintToString(ToProto(family), &text);
  // Single-line mode leaves a space after the last field.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families) {
  return EncodeAll(families, AppendProtoDelimited);
}

std::string EncodeProtoText(const std::vector<MetricFamily>& families) {
  return EncodeAll(families, AppendProtoText);
}

std::string EncodeProtoCompactText(const std::vector<MetricFamily>& families) {
  return EncodeAll(families, AppendProtoCompactText);
}

}  // namespace prom
