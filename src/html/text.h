#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/utf8.h"

namespace html {

// True for the code points that carry the Unicode White_Space property
// (tab to carriage return, space, NEL, no-break space, the Ogham space mark,
// the typographic spaces U+2000..U+200A, the line and paragraph separators,
// the narrow no-break space, the medium mathematical space and the ideographic
// space). Zero-width space and the byte order mark are not white space.
bool IsUnicodeSpace(char32_t c);

// `text` without the Unicode white space at both ends. Bytes that do not form
// valid UTF-8 are never white space, so trimming stops at them; the result is
// a view into `text`.
std::string_view TrimUnicodeSpace(std::string_view text);

// What stands before the first U+0020 SPACE of `text`, or all of `text` when
// it has none. No other white space cuts, and nothing is trimmed.
std::string_view CutAtSpace(std::string_view text);

// Validation, repair and cutting of UTF-8, under the names the page readers
// know them by.
using utils::CutUtf8;
using utils::IsValidUtf8;
using utils::ToValidUtf8;

// End of the comment whose "<!--" starts at `pos`, by the HTML tokenizer's
// rules ("<!-->" and "<!--->" close at once, otherwise "-->" or "--!>");
// the size of `s` when it never closes.
std::size_t CommentEnd(std::string_view s, std::size_t pos);

}  // namespace html
