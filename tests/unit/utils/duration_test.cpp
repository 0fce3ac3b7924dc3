#include "utils/duration.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsTheDurationSyntax) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"300ms", 300'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+5s", 5'000'000'000},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"1ms", 1'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"168h", 604'800'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = utils::ParseDuration(c.in);
    ASSERT_TRUE(d.Ok()) << c.in << ": " << d.Error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(ParseDuration, RejectsWithTheReason) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"10", "time: missing unit in duration \"10\""},
      {"h", "time: invalid duration \"h\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1h ", "time: unknown unit \"h \" in duration \"1h \""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    auto d = utils::ParseDuration(c.in);
    ASSERT_FALSE(d.Ok()) << c.in;
    EXPECT_EQ(d.Error().Text(), c.err);
  }
}

TEST(DurationText, WritesTheLogForm) {
  struct Case {
    int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {950, "950ns"},
      {12'500, "12.5\xC2\xB5s"},
      {253'100'000, "253.1ms"},
      {1'000'000, "1ms"},
      {3'250'000'000, "3.25s"},
      {62'500'000'000, "1m2.5s"},
      {3'605'000'000'000, "1h0m5s"},
      {3'600'000'000'000, "1h0m0s"},
      {604'800'000'000'000, "168h0m0s"},
      {1'000'000'001, "1.000000001s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::DurationText(nanoseconds(c.ns)), c.out) << c.ns;
  }
}

}  // namespace
