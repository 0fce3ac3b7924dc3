#pragma once

// Validity rules for what reaches the exposition: names in the classic
// Prometheus character set and label values in UTF-8. Names are held to the
// classic set so that every escaping scheme leaves them unchanged.

#include <string_view>

namespace prom {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]*
bool ValidLabelName(std::string_view name);

}  // namespace prom
