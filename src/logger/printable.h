#pragma once

#include <cstdint>

namespace logger::detail {

// True for the characters the plain layout writes as they are inside quotes:
// letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(uint32_t cp);

}  // namespace logger::detail
