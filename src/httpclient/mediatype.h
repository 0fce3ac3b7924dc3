#pragma once

#include <string_view>

namespace httpclient {

// True when a Content-Type value names a JSON document: somewhere in it,
// without regard to letter case, "application/" or "text/" is followed by a
// subtype that contains "json" and runs to a ";" or to the end of the value
// (a line feed ends the search). So "application/json; charset=utf-8",
// "text/json" and "application/problem+json" are JSON, "text/html" is not.
bool IsJSONContentType(std::string_view content_type);

}  // namespace httpclient
