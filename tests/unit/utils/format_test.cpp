#include "utils/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Sprintf, Verbs) {
  utils::Error err("boom");
  EXPECT_EQ(utils::Sprintf("%s version: %s\n", "vantel", "1.0.0"), "vantel version: 1.0.0\n");
  EXPECT_EQ(utils::Sprintf("SetUp error: %v", err), "SetUp error: boom");
  EXPECT_EQ(utils::Sprintf("%s:%d", "127.0.0.1", int64_t{8080}), "127.0.0.1:8080");
  EXPECT_EQ(utils::Sprintf("%d%%", 5), "5%");
  EXPECT_EQ(utils::Sprintf("failed %q", "a\"b\n"), "failed \"a\\\"b\\n\"");
  EXPECT_EQ(utils::Sprintf("wrapped: %w", err), "wrapped: boom");
  EXPECT_EQ(utils::Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(utils::Sprintf("%v %v", true, 2.5), "true 2.5");
}

TEST(Sprintf, BadCallsNeverReadGarbage) {
  EXPECT_EQ(utils::Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(utils::Sprintf("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(utils::Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(utils::Sprintf("100%"), "100%!(NOVERB)");
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  utils::Error err("e");
  EXPECT_EQ(utils::Sprint("Detected StatusPage.io page", "url", "https://x"),
            "Detected StatusPage.io pageurlhttps://x");
  EXPECT_EQ(utils::Sprint("Failed to unpack config: ", err), "Failed to unpack config: e");
  EXPECT_EQ(utils::Sprint(1, 2, "a", 3, err), "1 2a3 e");
  EXPECT_EQ(utils::Sprint(err, err), "e e");
}

TEST(Quote, EscapesLikeAQuotedText) {
  EXPECT_EQ(utils::Quote("plain"), "\"plain\"");
  EXPECT_EQ(utils::Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(utils::Quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(utils::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(utils::Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(utils::Quote("nb\xC2\xA0sp"), "\"nb\\u00a0sp\"");
  EXPECT_EQ(utils::Quote("\\"), "\"\\\\\"");
}

}  // namespace
