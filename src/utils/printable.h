#pragma once

namespace utils {

// True for the characters a quoted text shows as they are: the Unicode
// graphic characters (general categories L, M, N, P and S) and the ASCII
// space. Other separators, controls, format characters, private use,
// surrogates, noncharacters and unassigned code points are not printable.
bool IsPrintable(char32_t cp);

}  // namespace utils
