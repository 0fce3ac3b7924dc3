#pragma once

// The Prometheus text exposition format, version 0.0.4.

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace prom {

// A sample value or bucket bound as the text format writes it: "NaN", "+Inf",
// "-Inf", else the shortest digits that read back to the same double, in
// exponent form (1.048576e+06, 5e-05) when the decimal exponent is below -4 or
// at least 6, in plain decimal otherwise (0.005, 512000).
std::string FormatValue(double v);

// Appends one family: HELP and TYPE lines, then its samples. Timestamps are
// never written.
void AppendText(std::string& out, const prometheus::MetricFamily& family);

// A close upper estimate of the family's size in the text format.
size_t EstimateText(const prometheus::MetricFamily& family);

std::string EncodeText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace prom
