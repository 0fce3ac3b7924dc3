/*
 * Keeps fields as an ordered list of pairs and scans it in full for each lookup, so duplicates are
 * kept and Get returns the earliest. Returned views point into stored strings and may dangle after
 * Add or Clear.
 */
#include "httpclient/headers.h"

#include "utils/ascii.h"

namespace httpclient {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::AppendToLast(std::string_view more) {
  if (fields_.empty()) return;
  std::string& value = fields_.back().second;
  // A single space joins the parts only when both are non-empty: "a" and "b" become "a b".
  if (!value.empty() && !more.empty()) value.push_back(' ');
  value.append(more);
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (utils::EqualFoldAscii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (utils::EqualFoldAscii(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace httpclient
