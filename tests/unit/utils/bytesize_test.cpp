#include "utils/bytesize.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseByteSize, EveryUnitAndNumberForm) {
  struct Case {
    const char* in;
    uint64_t bytes;
  } cases[] = {
      {"512", 512},
      {"512b", 512},
      {"10MB", 10'000'000},
      {"10 MiB", 10'485'760},
      {"1.5k", 1'500},
      {"1,024", 1'024},
      {"1kb", 1'000},
      {"1ki", 1'024},
      {"1KiB", 1'024},
      {"1m", 1'000'000},
      {"1mi", 1ull << 20},
      {"1g", 1'000'000'000},
      {"1gb", 1'000'000'000},
      {"1gi", 1ull << 30},
      {"1gib", 1ull << 30},
      {"1t", 1'000'000'000'000},
      {"1tb", 1'000'000'000'000},
      {"1ti", 1ull << 40},
      {"1tib", 1ull << 40},
      {"1p", 1'000'000'000'000'000},
      {"1pb", 1'000'000'000'000'000},
      {"1pi", 1ull << 50},
      {"1pib", 1ull << 50},
      {"1e", 1'000'000'000'000'000'000},
      {"1eb", 1'000'000'000'000'000'000},
      {"1ei", 1ull << 60},
      {"1eib", 1ull << 60},
      {"2.5 KB ", 2'500},
      {"0.9", 0},
      {".5k", 500},
      {"5.k", 5'000},
      {"15EB", 15'000'000'000'000'000'000ull},
  };
  for (const auto& c : cases) {
    auto n = utils::ParseByteSize(c.in);
    ASSERT_TRUE(n.Ok()) << c.in << ": " << n.Error().Text();
    EXPECT_EQ(*n, c.bytes) << c.in;
  }
}

TEST(ParseByteSize, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 bytes", "unhandled size name: bytes"},
      {"20000EB", "too large: 20000EB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"-1MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3k", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto n = utils::ParseByteSize(c.in);
    ASSERT_FALSE(n.Ok()) << c.in;
    EXPECT_EQ(n.Error().Text(), c.err) << c.in;
  }
}

}  // namespace
