#pragma once

#include <string>
#include <string_view>

namespace utils {

// How Quote writes what is not plain printable ASCII. The default is the
// form of a %q verb: C escapes for the controls that have one, printable
// Unicode kept, everything else escaped by value.
struct QuoteOptions {
  enum class Controls {
    kShortEscapes,  // \a \b \f \n \r \t \v, other controls as \xNN
    kLineAndTab,    // \n \r \t, other controls as \xNN
    kHex,           // every control as \xNN
  };
  enum class NonAscii {
    // Printable characters as they are, other characters as \uNNNN or
    // \UNNNNNNNN, bytes that are not UTF-8 as \xNN.
    kPrintable,
    kHexBytes,  // every byte as \xNN, so the text is plain ASCII
    kVerbatim,  // every byte as it is
  };
  Controls controls = Controls::kShortEscapes;
  NonAscii non_ascii = NonAscii::kPrintable;
};

// `s` in double quotes, with '"' and '\' escaped by a backslash and the
// rest as `options` say. Control characters are those below U+0020 and DEL.
std::string Quote(std::string_view s, const QuoteOptions& options = {});

// `s` with its control characters (below U+0020, and DEL) as visible
// escapes (\n, \r, \t, \xNN) and every other byte as it is: text from
// outside kept on one line of a log without quoting it.
std::string EscapeControls(std::string_view s);

}  // namespace utils
