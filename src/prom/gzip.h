#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace prom {

// `data` as a gzip member (RFC 1952) at zlib's default compression level.
utils::Result<std::string> Gzip(std::string_view data);

}  // namespace prom
