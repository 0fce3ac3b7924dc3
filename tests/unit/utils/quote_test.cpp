#include "utils/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/format.h"
#include "utils/printable.h"

namespace {

using Controls = utils::QuoteOptions::Controls;
using NonAscii = utils::QuoteOptions::NonAscii;

TEST(IsPrintable, GraphicCharactersAndTheSpace) {
  const struct {
    char32_t cp;
    bool printable;
  } cases[] = {
      {0x00, false},    {0x1F, false},     {0x20, true},      {0x41, true},    {0x7E, true},
      {0x7F, false},    {0x85, false},     {0xA0, false},     {0xA1, true},    {0xAD, false},
      {0xE9, true},     {0x0378, false},  // unassigned
      {0x0300, true},                     // combining grave accent, a mark
      {0x0600, false},                    // Arabic number sign, a format character
      {0x1680, false},                    // Ogham space mark, a separator
      {0x2028, false},  {0x2029, false},   {0x200B, false},   {0x3000, false}, {0xFEFF, false},
      {0x20AC, true},   {0xD800, false},   {0xE000, false},   {0xFFFD, true},  {0xFFFE, false},
      {0x1F600, true},  {0xE0100, true},  // a variation selector, a mark
      {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(utils::IsPrintable(c.cp), c.printable);
  }
}

TEST(Quote, Table) {
  const utils::QuoteOptions go_q;
  const utils::QuoteOptions ascii_only{Controls::kLineAndTab, NonAscii::kHexBytes};
  const utils::QuoteOptions controls_only{Controls::kHex, NonAscii::kVerbatim};
  const struct {
    std::string_view name;
    std::string_view in;
    utils::QuoteOptions options;
    std::string_view want;
  } cases[] = {
      {"empty", "", go_q, R"("")"},
      {"plain", "plain text", go_q, R"("plain text")"},
      {"quote and backslash", R"(a"b\c)", go_q, R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", go_q, R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\0\x01\x1b\x7f", 4), go_q, R"("\x00\x01\x1b\x7f")"},
      {"printable unicode kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", go_q,
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"C1 control", "\xC2\x85", go_q, R"("\u0085")"},
      {"no-break space", "nb\xC2\xA0sp", go_q, R"("nb\u00a0sp")"},
      {"line separator", "\xE2\x80\xA8", go_q, R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", go_q, R"("\ufeff")"},
      {"unassigned", "\xCD\xB8", go_q, R"("\u0378")"},
      {"format character", "\xD8\x80", go_q, R"("\u0600")"},
      {"private use", "\xEE\x80\x80", go_q, R"("\ue000")"},
      {"supplementary private use", "\xF3\xB0\x80\x80", go_q, R"("\U000f0000")"},
      {"last code point", "\xF4\x8F\xBF\xBF", go_q, R"("\U0010ffff")"},
      {"bad byte", "\xFF", go_q, R"("\xff")"},
      {"stray continuation", "a\x80z", go_q, R"("a\x80z")"},
      {"overlong", "\xC0\x80", go_q, R"("\xc0\x80")"},
      {"surrogate", "\xED\xA0\x80", go_q, R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", go_q, R"("\xf4\x90\x80\x80")"},
      {"truncated", "\xE2\x82", go_q, R"("\xe2\x82")"},

      {"ascii only: line and tab", "a\nb\rc\td", ascii_only, R"("a\nb\rc\td")"},
      {"ascii only: other controls", "\a\v\x1b\x7f", ascii_only, R"("\x07\x0b\x1b\x7f")"},
      {"ascii only: quote and backslash", R"("\)", ascii_only, R"("\"\\")"},
      {"ascii only: utf-8 as bytes", "caf\xC3\xA9", ascii_only, R"("caf\xc3\xa9")"},
      {"ascii only: bad byte", "\xFF", ascii_only, R"("\xff")"},

      {"controls only: no short escapes", "a\nb\tc", controls_only, R"("a\x0ab\x09c")"},
      {"controls only: del", "\x7f", controls_only, R"("\x7f")"},
      {"controls only: quote and backslash", R"("\)", controls_only, R"("\"\\")"},
      {"controls only: other bytes as they are", "caf\xC3\xA9\xFF", controls_only,
       "\"caf\xC3\xA9\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::Quote(c.in, c.options), c.want);
  }
}

TEST(Quote, IsTheFormOfTheQVerb) {
  const std::string_view text = "a\"\n\xC2\xA0\xFF\xE2\x82\xAC";
  EXPECT_EQ(utils::Sprintf("%q", text), utils::Quote(text));
}

}  // namespace

TEST(EscapeControls, ControlsBecomeVisibleAndTheRestStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\n[ERROR] forged", "a\\r\\n[ERROR] forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0esc\x1b[31m", 12), "nul\\x00esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // not controls: left as they are
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::EscapeControls(in), want) << in;
}
