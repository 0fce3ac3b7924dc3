#include "utils/timestamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ParseRFC3339, DatesAsPagesWriteThem) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T19:40:05Z", 1797450005},
      {"2026-12-16T19:40:05.250Z", 1797450005.25},
      {"2026-12-16T20:40:05+01:00", 1797450005},
      {"2026-12-16T14:10:05.5-05:30", 1797450005.5},
      {"2026-12-16t19:40:05z", 1797450005},
      {"2026-12-16 19:40:05Z", 1797450005},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2026-12-16T19:40:05.123456789123Z", 1797450005.123456789},
      // Not RFC 3339, or no such day.
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T19:40:05", std::nullopt},
      {"2026-12-16T19:40:05.Z", std::nullopt},
      {"2026-12-16T19:40:05+0100", std::nullopt},
      {"2026-12-16T19:40:05Z ", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"", std::nullopt},
      {"Sat Jun 11 2022 18:55:50 GMT+0000", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = utils::ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.text;
    }
  }
}

}  // namespace
