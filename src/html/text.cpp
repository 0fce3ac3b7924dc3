/*
 * Tests code points against a fixed table of Unicode white space, trims that space from both ends
 * of UTF-8 text by decoding forward from the front and stepping back from the end, cuts text at
 * its first ASCII space, and finds where an HTML comment closes.
 */
#include "html/text.h"

#include "utils/utf8.h"

namespace html {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utils::DecodedChar d = utils::DecodeUtf8(text, begin);
    if (!d.valid || !IsUnicodeSpace(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes back; it
    // counts only when its decoding ends exactly at `end`.
    std::size_t start = end - 1;
    // Stopping at `begin` keeps the backward search out of bytes already trimmed from the front.
    while (start > begin && end - start < 4 && utils::IsUtf8Continuation(text[start])) {
      --start;
    }
    const utils::DecodedChar d = utils::DecodeUtf8(text, start);
    if (!d.valid || start + d.length != end || !IsUnicodeSpace(d.code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view CutAtSpace(std::string_view text) {
  const std::size_t space = text.find(' ');
  return space == std::string_view::npos ? text : text.substr(0, space);
}

std::size_t CommentEnd(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 4;
  if (i < s.size() && s[i] == '>') return i + 1;
  if (i + 1 < s.size() && s[i] == '-' && s[i + 1] == '>') return i + 2;
  std::size_t dashes = 0;
  bool bang = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '>' && dashes >= 2) return i + 1;
    // A single '!' after two or more dashes is held so that "--!>" closes; a '-' after it restarts
    // the run at one, so "--!-->" closes at its '>', while "--!x>" does not close.
    if (c == '!' && dashes >= 2 && !bang) {
      bang = true;
      continue;
    }
    if (c == '-') {
      dashes = bang ? 1 : dashes + 1;
    } else {
      dashes = 0;
    }
    bang = false;
  }
  return s.size();
}

}  // namespace html
