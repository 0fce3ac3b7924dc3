/*
 * Tests the UTF-8 helpers in utils against tables whose rows sit on each boundary of the encoding:
 * the smallest and largest sequence of each length, the edges around the surrogates, overlong
 * forms, and sequences that are cut short. Decoding an invalid sequence yields U+FFFD plus a byte
 * length telling the caller how far to skip. Repair builds on that rule, giving one replacement
 * per maximal subpart, and its output must itself pass validation. The encoder's output is decoded
 * again to tie the two directions together, and cutting is checked to stop only on character
 * boundaries.
 */
#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// An invalid sequence gives U+FFFD. Its length is 1 when the lead byte or the first continuation
// is already wrong (overlong, surrogate, above U+10FFFF). It spans every byte of a well-started
// prefix that runs out or is interrupted: "\xE2\x82z" gives 2, so the next decode starts at "z".
TEST(DecodeUtf8, Table) {
  const struct {
    std::string_view name;
    std::string_view in;
    // Byte offset at which decoding starts; the "inside the text" row starts at 1, past the
    // leading "a".
    std::size_t pos;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"ascii", "A", 0, 0x41, 1, true},
      {"nul", std::string_view("\0", 1), 0, 0, 1, true},
      {"two bytes", "\xC3\xA9", 0, 0xE9, 2, true},
      {"smallest two bytes", "\xC2\x80", 0, 0x80, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"smallest three bytes", "\xE0\xA0\x80", 0, 0x800, 3, true},
      {"last before surrogates", "\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      {"first after surrogates", "\xEE\x80\x80", 0, 0xE000, 3, true},
      {"replacement character itself", "\xEF\xBF\xBD", 0, 0xFFFD, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"smallest four bytes", "\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"largest", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"inside the text", "a\xC3\xA9z", 1, 0xE9, 2, true},
      {"stray continuation", "\x80", 0, 0xFFFD, 1, false},
      {"stray last continuation", "\xBF", 0, 0xFFFD, 1, false},
      {"overlong C0", "\xC0\x80", 0, 0xFFFD, 1, false},
      {"overlong C1", "\xC1\xBF", 0, 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", 0, 0xFFFD, 1, false},
      {"overlong three bytes, top", "\xE0\x9F\xBF", 0, 0xFFFD, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"overlong four bytes, top", "\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},
      {"high surrogate", "\xED\xA0\x80", 0, 0xFFFD, 1, false},
      {"low surrogate", "\xED\xBF\xBF", 0, 0xFFFD, 1, false},
      {"above U+10FFFF after F4", "\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"F8 lead", "\xF8\x88\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"FF byte", "\xFF", 0, 0xFFFD, 1, false},
      {"truncated two bytes", "\xC3", 0, 0xFFFD, 1, false},
      {"truncated three bytes", "\xE2\x82", 0, 0xFFFD, 2, false},
      {"truncated four bytes", "\xF0\x9F\x98", 0, 0xFFFD, 3, false},
      {"cut by ascii", "\xE2\x82z", 0, 0xFFFD, 2, false},
      {"cut by a new lead", "\xF0\x9F\xC3\xA9", 0, 0xFFFD, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::DecodedChar d = utils::DecodeUtf8(c.in, c.pos);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
}

// Length 0 means the byte cannot start a character. Continuation bytes such as 0x80 and 0xBF also
// report IsUtf8Continuation, while C0, C1, F5 and FF are neither a lead nor a continuation.
TEST(Utf8LengthFromLead, Table) {
  const struct {
    char lead;
    std::size_t length;
    bool continuation;
  } cases[] = {
      {'\0', 1, false},   {'\x7F', 1, false}, {'\x80', 0, true},  {'\xBF', 0, true},
      {'\xC0', 0, false}, {'\xC1', 0, false}, {'\xC2', 2, false}, {'\xDF', 2, false},
      {'\xE0', 3, false}, {'\xEF', 3, false}, {'\xF0', 4, false}, {'\xF4', 4, false},
      {'\xF5', 0, false}, {'\xFF', 0, false},
  };
  for (const auto& c : cases) {
    // Traced as an unsigned number, because char may be signed and would print high bytes as
    // negatives or raw characters.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.lead)));
    EXPECT_EQ(utils::Utf8LengthFromLead(c.lead), c.length);
    EXPECT_EQ(utils::IsUtf8Continuation(c.lead), c.continuation);
  }
}

// A truncated but well-started sequence like "a\xE2\x82" collapses to one U+FFFD. The overlong,
// surrogate and out-of-range rows give one U+FFFD per byte, because their second byte is already
// out of range and each following byte stands alone.
TEST(ToValidUtf8, OneReplacementPerMaximalSubpart) {
  const struct {
    std::string_view name;
    std::string_view in;
    bool valid;
    std::string_view repaired;
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"one to four bytes", "a\u00E9\u20AC\U0001F600", true, "a\u00E9\u20AC\U0001F600"},
      {"lone continuation", "a\x80z", false, "a\uFFFDz"},
      {"two continuations", "\x80\xBF", false, "\uFFFD\uFFFD"},
      {"truncated at the end", "a\xE2\x82", false, "a\uFFFD"},
      {"truncated four bytes before ascii", "\xF0\x9F\x98z", false, "\uFFFDz"},
      {"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"FF between letters", "a\xFFz", false, "a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(utils::ToValidUtf8(c.in), c.repaired);
    // Whatever the input, the repaired text must itself be valid UTF-8.
    EXPECT_TRUE(utils::IsValidUtf8(utils::ToValidUtf8(c.in)));
  }
}

// Returns the longest prefix of at most max bytes that ends on a character boundary. Over these
// 1+2+3+4 bytes, max 5 gives 3 bytes, because the third character would end at byte 6; max 10 or
// more keeps everything.
TEST(CutUtf8, StopsAtACharacterBoundary) {
  const std::string_view text = "a\u00E9\u20AC\U0001F600";  // 1+2+3+4 bytes
  const struct {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {text, 0, ""},
      {text, 1, "a"},
      {text, 2, "a"},
      {text, 3, "a\u00E9"},
      {text, 5, "a\u00E9"},
      {text, 6, "a\u00E9\u20AC"},
      {text, 9, "a\u00E9\u20AC"},
      {text, 10, text},
      {text, 100, text},
      // Four continuation bytes in a row are no UTF-8: cut where asked.
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
      {"\xC3\xA9", 1, ""},
  };
  for (const auto& c : cases) {
    // Traced by max, since most rows share the same input text.
    SCOPED_TRACE(c.max);
    EXPECT_EQ(utils::CutUtf8(c.in, c.max), c.want);
  }
}

// Surrogates and values above 0x10FFFF have no UTF-8 form, and each comes out as the three-byte
// replacement "\xEF\xBF\xBD", the same bytes the "replacement character itself" decode row reads.
TEST(AppendUtf8, EncodesAndReplacesWhatHasNoForm) {
  const struct {
    char32_t cp;
    std::string_view want;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // Starting from "x" shows that AppendUtf8 appends rather than overwrites, and lets the
    // read-back below start at offset 1 on just the new bytes.
    std::string out = "x";
    utils::AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.want));
    const utils::DecodedChar back = utils::DecodeUtf8(out, 1);
    // Every output, including the replacement, must decode back as a single valid character
    // covering all the bytes appended.
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.length, c.want.size());
  }
}

}  // namespace
