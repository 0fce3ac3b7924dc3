/*
 * Decodes, checks, repairs, cuts and encodes UTF-8 a byte at a time. DecodeUtf8 does the decoding.
 * IsValidUtf8 and ToValidUtf8 walk a string by the length it reports, so an ill-formed run is
 * stepped over as one maximal subpart and becomes a single U+FFFD in the repaired text. CutUtf8
 * looks only at continuation bits, and AppendUtf8 writes a code point's bytes.
 */
#include "utils/utf8.h"

namespace utils {

DecodedChar DecodeUtf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t need = Utf8LengthFromLead(s[pos]);
  if (need == 1) return {b0, 1, true};
  if (need == 0) return {};
  // Keeps the payload bits of the lead byte: 0x7F >> need is 0x1F for two bytes, 0x0F for three
  // and 0x07 for four, so a lead of 0xE2 starts cp at 0x2.
  char32_t cp = b0 & (0x7F >> need);
  // The second byte's range is narrower after some lead bytes: that is where
  // overlong forms, surrogates and values above U+10FFFF are told apart.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (pos + i >= s.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // A byte outside the range is not taken: the returned length i stops before it, so the next
    // decode starts at that byte. After the first continuation byte the range widens back to
    // 0x80..0xBF.
    if (b < lo || b > hi) return {kReplacementChar, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar d = DecodeUtf8(s, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar d = DecodeUtf8(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.length));
    } else {
      AppendUtf8(out, kReplacementChar);
    }
    pos += d.length;
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over the continuation bytes of a character the cut would split.
  std::size_t back = 0;
  // Since s.size() > max_bytes, s[end] is inside s. The walk takes at most three steps, the
  // continuation bytes of a four-byte character. Example: a three-byte character at 4..6 and
  // max_bytes 6 steps back from 6 to 4, a lead byte, and keeps 4 bytes.
  while (end > 0 && back < 3 && IsUtf8Continuation(s[end])) {
    --end;
    ++back;
  }
  // A fourth continuation byte in a row cannot belong to one character, so the cut stays at
  // max_bytes.
  if (back == 3 && IsUtf8Continuation(s[end])) end = max_bytes;
  return s.substr(0, end);
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace utils
