#pragma once

#include <string>

namespace utils {

// A path is present when its status can be read.
bool FileExists(const std::string& path);

}  // namespace utils
