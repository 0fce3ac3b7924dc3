/*
 * Checks metric and label names character by character against the classic sets. An empty name
 * fails, and a digit is allowed anywhere except first.
 */
#include "prom/names.h"

#include "utils/ascii.h"

namespace prom {

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = utils::IsAsciiAlpha(c) || c == '_' || c == ':' || (i > 0 && utils::IsAsciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = utils::IsAsciiAlpha(c) || c == '_' || (i > 0 && utils::IsAsciiDigit(c));
    if (!ok) return false;
  }
  return true;
}

}  // namespace prom
