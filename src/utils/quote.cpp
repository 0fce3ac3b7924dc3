/*
 * Quote turns arbitrary bytes into a double-quoted literal. It handles ASCII bytes one at a time
 * and other bytes as QuoteOptions::non_ascii says, decoding UTF-8 only for kPrintable. ShortEscape
 * and AppendEscape choose between the letter form and the hex form of each escape. EscapeControls
 * adds no quotes and changes only control bytes.
 */
#include "utils/quote.h"

#include "utils/printable.h"
#include "utils/utf8.h"

namespace utils {
namespace {

void AppendEscape(std::string& out, char prefix, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Returns the escape letter, or 0 when the caller must write \xNN instead; kShortEscapes falls
// through, so it also covers \n, \r and \t.
char ShortEscape(char c, QuoteOptions::Controls controls) {
  switch (controls) {
    case QuoteOptions::Controls::kShortEscapes:
      switch (c) {
        case '\a':
          return 'a';
        case '\b':
          return 'b';
        case '\f':
          return 'f';
        case '\v':
          return 'v';
      }
      [[fallthrough]];
    case QuoteOptions::Controls::kLineAndTab:
      switch (c) {
        case '\n':
          return 'n';
        case '\r':
          return 'r';
        case '\t':
          return 't';
      }
      return 0;
    case QuoteOptions::Controls::kHex:
      return 0;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s, const QuoteOptions& options) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      // These two are escaped under every option, so a quote inside the text cannot end the
      // literal.
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (b < 0x20 || b == 0x7F) {
        if (const char e = ShortEscape(c, options.controls)) {
          out.push_back('\\');
          out.push_back(e);
        } else {
          AppendEscape(out, 'x', b, 2);
        }
      } else {
        out.push_back(c);
      }
      ++i;
      continue;
    }
    switch (options.non_ascii) {
      case QuoteOptions::NonAscii::kVerbatim:
        out.push_back(c);
        ++i;
        continue;
      case QuoteOptions::NonAscii::kHexBytes:
        AppendEscape(out, 'x', b, 2);
        ++i;
        continue;
      case QuoteOptions::NonAscii::kPrintable:
        break;
    }
    const DecodedChar d = DecodeUtf8(s, i);
    if (!d.valid) {
      // Each bad byte is shown on its own, so the text can be told exactly.
      AppendEscape(out, 'x', b, 2);
      // Only the first byte is consumed, so decoding starts again at the next byte.
      ++i;
      continue;
    }
    // Printable characters keep their original bytes; others are written by code point, with four
    // hex digits up to U+FFFF and eight above.
    if (IsPrintable(d.code_point)) {
      out.append(s.substr(i, d.length));
    } else if (d.code_point < 0x10000) {
      AppendEscape(out, 'u', d.code_point, 4);
    } else {
      AppendEscape(out, 'U', d.code_point, 8);
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up also pass through unchanged, and quotes and backslashes are left as they
    // are.
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
      }
    }
  }
  return out;
}

}  // namespace utils
