#include "utils/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(AsciiClasses, Table) {
  const struct {
    char c;
    bool alpha, digit, hex;
    int hex_value;
    bool space, html_space, blank;
  } cases[] = {
      {'a', true, false, true, 10, false, false, false},
      {'f', true, false, true, 15, false, false, false},
      {'g', true, false, false, -1, false, false, false},
      {'z', true, false, false, -1, false, false, false},
      {'A', true, false, true, 10, false, false, false},
      {'F', true, false, true, 15, false, false, false},
      {'G', true, false, false, -1, false, false, false},
      {'Z', true, false, false, -1, false, false, false},
      {'0', false, true, true, 0, false, false, false},
      {'9', false, true, true, 9, false, false, false},
      {'/', false, false, false, -1, false, false, false},  // before '0'
      {':', false, false, false, -1, false, false, false},  // after '9'
      {'@', false, false, false, -1, false, false, false},  // before 'A'
      {'[', false, false, false, -1, false, false, false},  // after 'Z'
      {'`', false, false, false, -1, false, false, false},  // before 'a'
      {'{', false, false, false, -1, false, false, false},  // after 'z'
      {' ', false, false, false, -1, true, true, true},
      {'\t', false, false, false, -1, true, true, true},
      {'\n', false, false, false, -1, true, true, false},
      {'\f', false, false, false, -1, true, true, false},
      {'\r', false, false, false, -1, true, true, false},
      {'\v', false, false, false, -1, true, false, false},
      {'\0', false, false, false, -1, false, false, false},
      {'\x85', false, false, false, -1, false, false, false},
      {'\xA0', false, false, false, -1, false, false, false},
      {'\xC3', false, false, false, -1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(utils::IsAsciiAlpha(c.c), c.alpha);
    EXPECT_EQ(utils::IsAsciiDigit(c.c), c.digit);
    EXPECT_EQ(utils::IsAsciiAlnum(c.c), c.alpha || c.digit);
    EXPECT_EQ(utils::IsHexDigit(c.c), c.hex);
    EXPECT_EQ(utils::HexDigitValue(c.c), c.hex_value);
    EXPECT_EQ(utils::IsAsciiSpace(c.c), c.space);
    EXPECT_EQ(utils::IsHtmlSpace(c.c), c.html_space);
    EXPECT_EQ(utils::IsBlank(c.c), c.blank);
  }
}

TEST(AsciiCase, LowersAndRaisesOnlyAsciiLetters) {
  const struct {
    std::string_view in;
    std::string_view lower;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ABCXYZ@[`{", "abcxyz@[`{"},
      {"already lower 123", "already lower 123"},
      {"\xC3\x84pfel", "\xC3\x84pfel"},  // Ä stays: not ASCII
      {"I\xC4\xB0", "i\xC4\xB0"},        // dotted capital I stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utils::ToLowerAscii(c.in), c.lower);
  }
  EXPECT_EQ(utils::ToLowerAscii('Q'), 'q');
  EXPECT_EQ(utils::ToLowerAscii('q'), 'q');
  EXPECT_EQ(utils::ToLowerAscii('\xC4'), '\xC4');
  EXPECT_EQ(utils::ToUpperAscii('q'), 'Q');
  EXPECT_EQ(utils::ToUpperAscii('Q'), 'Q');
  EXPECT_EQ(utils::ToUpperAscii('{'), '{');
  EXPECT_EQ(utils::ToUpperAscii('\xE4'), '\xE4');
}

TEST(EqualFoldAscii, Table) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"Location", "lOCATION", true},
      {"gzip", "GZIP", true}, {"Location", "Locations", false},
      {"abc", "abd", false},  {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII letters
      {"@", "`", false},  // differ by the case bit, not letters
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(utils::EqualFoldAscii(c.a, c.b), c.equal);
    EXPECT_EQ(utils::EqualFoldAscii(c.b, c.a), c.equal);
  }
}

TEST(TrimBlank, Table) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},   {" \t ", ""}, {"\ta b\t ", "a b"}, {"\nx\n", "\nx\n"},  // only spaces and tabs
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::TrimBlank(c.in), c.want) << c.in;
}

}  // namespace
