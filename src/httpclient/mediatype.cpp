#include "httpclient/mediatype.h"

#include <string>

#include "utils/ascii.h"

namespace httpclient {

bool IsJSONContentType(std::string_view content_type) {
  const std::string s = utils::ToLowerAscii(content_type);
  constexpr auto kNpos = std::string::npos;
  // Subtype starts are visited in increasing order, so each "next occurrence"
  // found stays valid until the start passes it; that keeps a hostile value
  // full of "text/" linear to scan.
  std::size_t line_end = 0, json = 0, semi = 0;
  bool have_line_end = false, have_json = false, have_semi = false;
  const std::string_view view(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t from;
    if (view.substr(i).starts_with("application/")) {
      from = i + 12;
    } else if (view.substr(i).starts_with("text/")) {
      from = i + 5;
    } else {
      continue;
    }
    if (!have_line_end || (line_end != kNpos && line_end < from)) {
      line_end = s.find('\n', from);
      have_line_end = true;
    }
    if (!have_json || (json != kNpos && json < from)) {
      json = s.find("json", from);
      have_json = true;
      have_semi = false;
    }
    const std::size_t limit = line_end == kNpos ? s.size() : line_end;
    if (json == kNpos) return false;  // no later start can find one either
    if (json + 4 > limit) continue;
    if (line_end == kNpos) return true;
    if (!have_semi || (semi != kNpos && semi < json + 4)) {
      semi = s.find(';', json + 4);
      have_semi = true;
    }
    if (semi != kNpos && semi < limit) return true;
  }
  return false;
}

}  // namespace httpclient
