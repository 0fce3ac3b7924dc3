#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace utils {

// "10MB" -> 10,000,000; "10 MiB" -> 10,485,760; "1.5k" -> 1,500;
// "1,024" -> 1,024. Units: "", b, k, kb, ki, kib, ... e, eb, ei, eib (any
// case, white space around the unit ignored).
Result<uint64_t> ParseByteSize(std::string_view s);

}  // namespace utils
