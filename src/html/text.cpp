#include "html/text.h"

#include <cstdint>

namespace html {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // kInvalid when the bytes are ill-formed
  std::size_t length;   // bytes consumed; at least 1
};

// Decodes the sequence that starts at `pos` (which must be inside `s`). An
// ill-formed sequence consumes its maximal subpart: the lead byte plus the
// continuation bytes that could still have completed it.
Decoded decodeAt(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kInvalid, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kInvalid, i};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return {kInvalid, i};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i};
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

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
    const Decoded d = decodeAt(text, begin);
    if (d.code_point == kInvalid || !IsUnicodeSpace(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes back; it
    // counts only when its decoding ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && isContinuation(text[start])) {
      --start;
    }
    const Decoded d = decodeAt(text, start);
    if (d.code_point == kInvalid || start + d.length != end || !IsUnicodeSpace(d.code_point)) {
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

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.code_point == kInvalid) return false;
    pos += d.length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.code_point == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over the continuation bytes of a sequence the cut would split.
  std::size_t back = 0;
  while (end > 0 && back < 3 && isContinuation(text[end])) {
    --end;
    ++back;
  }
  if (back == 3 && isContinuation(text[end])) end = max_bytes;  // not UTF-8
  return text.substr(0, end);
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
