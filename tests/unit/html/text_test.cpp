/*
 * Tests the text helpers in html/text.h by tables of inputs and expected results. TrimUnicodeSpace
 * removes Unicode white space from both ends of UTF-8 text and stops at any byte that does not
 * decode. CutAtSpace keeps only what precedes the first ASCII space, and IsUnicodeSpace is checked
 * on both sides of each range of space code points. IsValidUtf8, ToValidUtf8 and CutUtf8 cover
 * validation, repair with U+FFFD and cutting at a byte limit without splitting a character.
 */
#include "html/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Shared by the trim and cut tables; string_view lets cases hold invalid byte sequences as
// written.
struct TrimCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

// Trimming decodes one character at a time from each end and stops at the first one that is not
// white space or does not decode. So "\xC2 API" keeps its space, while " \xFF " loses both spaces
// around the bad byte. The overlong E0 82 A0 would decode to U+00A0 but is not valid, so it stays.
TEST(TrimUnicodeSpace, Table) {
  const TrimCase cases[] = {
      {"ascii spaces", "  Core API  ", "Core API"},
      {"ascii controls", "\t\n\v\f\r API \r\n", "API"},
      {"inner space kept", "Core  API", "Core  API"},
      {"no-break space", "\u00A0API\u00A0", "API"},
      {"next line", "\u0085API\u0085", "API"},
      {"ogham space mark", "\u1680API", "API"},
      {"em and ideographic", "\u2003API\u3000", "API"},
      {"en quad and hair space", "\u2000\u200AAPI", "API"},
      {"line and paragraph separators", "API\u2028\u2029", "API"},
      {"narrow nbsp and math space", "\u202FAPI\u205F", "API"},
      {"zero width space is not white space", "\u200BAPI\u200B", "\u200BAPI\u200B"},
      {"byte order mark is not white space", "\uFEFFAPI", "\uFEFFAPI"},
      {"mongolian vowel separator is not white space", "\u180EAPI", "\u180EAPI"},
      {"empty", "", ""},
      {"only white space", " \u00A0\t\u3000 ", ""},
      {"non-ascii kept", " Zürich ", "Zürich"},
      {"invalid byte stops trimming at front", "\xC2 API", "\xC2 API"},
      {"invalid byte stops trimming at back", "API \xA0", "API \xA0"},
      {"truncated nbsp is not white space", "API\xC2", "API\xC2"},
      {"overlong nbsp is not white space",
       "\xE0\x82\xA0"
       "API",
       "\xE0\x82\xA0"
       "API"},
      {"white space before invalid byte", " \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html::TrimUnicodeSpace(c.in), c.want);
  }
}

// Only U+0020 cuts; tab, line feed, no-break and ideographic spaces are kept inside the result. A
// leading space yields an empty string, and text with no space comes back whole.
TEST(CutAtSpace, Table) {
  const TrimCase cases[] = {
      {"first word kept", "Acme Status Page", "Acme"},
      {"no space stays whole", "Acme", "Acme"},
      {"empty", "", ""},
      {"leading space gives empty", " Acme", ""},
      {"line break before the name is kept alone", "\n    Acme Status", "\n"},
      {"tab does not cut", "Acme\tStatus", "Acme\tStatus"},
      {"line feed does not cut", "Acme\nStatus", "Acme\nStatus"},
      {"no-break space does not cut", "Acme\u00A0Status", "Acme\u00A0Status"},
      {"ideographic space does not cut", "Acme\u3000Status", "Acme\u3000Status"},
      {"trailing space", "Acme ", "Acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html::CutAtSpace(c.in), c.want);
  }
}

// Each range is checked just inside and just outside its ends: 0x09 to 0x0D and 0x2000 to 0x200A.
// Zero-width space 0x200B and 0xFEFF fall outside.
TEST(IsUnicodeSpace, Boundaries) {
  const struct {
    char32_t c;
    bool want;
  } cases[] = {
      {0x08, false},   {0x09, true},    {0x0D, true},    {0x0E, false},  {0x1F, false},
      {0x20, true},    {0x84, false},   {0x85, true},    {0xA0, true},   {0xA1, false},
      {0x1680, true},  {0x1FFF, false}, {0x2000, true},  {0x200A, true}, {0x200B, false},
      {0x2027, false}, {0x2028, true},  {0x2029, true},  {0x202F, true}, {0x205F, true},
      {0x2060, false}, {0x3000, true},  {0xFEFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(html::IsUnicodeSpace(c.c), c.want);
  }
}

// A truncated sequence at the end becomes a single U+FFFD ("\xE2\x82" gives one). A sequence that
// goes wrong at its second byte gives one U+FFFD per byte: overlong two, surrogate three, above
// U+10FFFF four. Literals are split so a hex escape cannot absorb the letter after it.
TEST(Utf8, ValidityAndRepair) {
  const struct {
    std::string_view name;
    std::string_view in;
    bool valid;
    std::string_view repaired;
  } cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two to four bytes", "\u00E9\u20AC\U0001F600", true, "\u00E9\u20AC\U0001F600"},
      {"lone continuation",
       "a\x80"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"truncated sequence is one replacement", "a\xE2\x82", false, "a\uFFFD"},
      {"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"ff byte", "\xFF", false, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html::IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(html::ToValidUtf8(c.in), c.repaired);
    // Whatever the input, the repaired output must itself pass validation.
    EXPECT_TRUE(html::IsValidUtf8(html::ToValidUtf8(c.in)));
  }
}

// CutUtf8 returns the longest prefix of at most max bytes that ends on a character boundary. With
// max 5, "a" and the two-byte e-acute end at byte 3, and the euro sign would end at 6, so the
// result is "a" plus e-acute. With max 9, the four-byte emoji would end at 10 and is dropped.
TEST(CutUtf8, NeverSplitsACharacter) {
  const std::string_view text = "a\u00E9\u20AC\U0001F600";  // 1+2+3+4 bytes
  const struct {
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\u00E9"},
      {5, "a\u00E9"},
      {6, "a\u00E9\u20AC"},
      {9, "a\u00E9\u20AC"},
      {10, text},
      {100, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(html::CutUtf8(text, c.max), c.want);
  }
}

}  // namespace
