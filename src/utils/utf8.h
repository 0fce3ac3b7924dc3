#pragma once

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. Text from pages, headers and command
// lines is taken as it comes, so every routine here accepts any bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  // The character; U+FFFD when the bytes are ill-formed.
  char32_t code_point = kReplacementChar;
  // Bytes taken: the whole character, or for ill-formed bytes their maximal
  // subpart (the lead byte and the continuation bytes that could still have
  // completed it, at least one byte). A caller that wants every bad byte on
  // its own steps one byte instead.
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the character that starts at `s[pos]`; `pos` must be inside `s`.
// Stray continuation bytes, C0, C1 and F5..FF are ill-formed on their own;
// a sequence cut short by the end of `s` or by a byte that cannot continue
// it is ill-formed up to there.
DecodedChar DecodeUtf8(std::string_view s, std::size_t pos = 0);

constexpr bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length in bytes that a lead byte announces: 1 for ASCII, 2 to 4 for
// C2..F4, 0 for a byte that starts no well-formed sequence. The bytes that
// follow still decide whether the sequence is well-formed.
constexpr std::size_t Utf8LengthFromLead(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool IsValidUtf8(std::string_view s);

// `s` with each maximal ill-formed subpart replaced by one U+FFFD, the rule
// of Unicode's "U+FFFD substitution of maximal subparts" and of the WHATWG
// decoder.
std::string ToValidUtf8(std::string_view s);

// The longest prefix of `s` that is at most `max_bytes` long and does not end
// inside a multi-byte character. Text that is not UTF-8 where it is cut
// (more than three continuation bytes in a row) is cut at `max_bytes`.
std::string_view CutUtf8(std::string_view s, std::size_t max_bytes);

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF, which
// have none, become U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace utils
