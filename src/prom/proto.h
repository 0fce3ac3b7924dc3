#pragma once

// The protocol-buffer exposition encodings of
// io.prometheus.client.MetricFamily: length-delimited binary, text format and
// compact (single-line) text format.

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "proto/metrics.pb.h"

namespace prom {

// The wire message of one family. A histogram's trailing +Inf bucket is left
// out when it equals the sample count, as the data model implies it.
io::prometheus::client::MetricFamily ToProto(
    const prometheus::MetricFamily& family);

// Varint length, then the serialized message.
void AppendProtoDelimited(std::string& out,
                          const prometheus::MetricFamily& family);
// The message in protobuf text format, followed by an empty line.
void AppendProtoText(std::string& out, const prometheus::MetricFamily& family);
// The message in single-line text format, followed by a line feed.
void AppendProtoCompactText(std::string& out,
                            const prometheus::MetricFamily& family);

std::string EncodeProtoDelimited(
    const std::vector<prometheus::MetricFamily>& families);
std::string EncodeProtoText(
    const std::vector<prometheus::MetricFamily>& families);
std::string EncodeProtoCompactText(
    const std::vector<prometheus::MetricFamily>& families);

}  // namespace prom
