// Tests of the client's pure parts: retry waits, JSON content types, header
// look-up and the report line layout.

#include <gtest/gtest.h>

#include <regex>

#include "httpclient/headers.h"
#include "httpclient/mediatype.h"
#include "httpclient/report.h"
#include "httpclient/retry.h"
#include "utils/ascii.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One row per failed-attempt number, with the exact wait expected at both ends of the random part.
// The rows follow a 100 ms base doubled per attempt, capped at 2 s, then halved, plus a random
// part below that half, with a 100 ms floor.
struct WaitCase {
  int failed_attempt;
  nanoseconds lowest;   // with a random part of 0
  nanoseconds highest;  // with the largest random part
};

// gtest prints this when it names a failing case, instead of the raw struct bytes.
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << "after attempt " << c.failed_attempt;
}

class RetryWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(RetryWaitTest, StaysWithinTheJitteredRange) {
  const WaitCase c = GetParam();
  // A random source that always returns 0 gives the bottom of the range.
  EXPECT_EQ(RetryWait(c.failed_attempt, [](std::int64_t) { return 0; }),
            c.lowest);
  // Returning bound - 1, the largest value allowed, gives the top; for attempt 2 that is 200 ms +
  // 200 ms - 1 ns = 400 ms - 1 ns.
  EXPECT_EQ(
      RetryWait(c.failed_attempt, [](std::int64_t bound) { return bound - 1; }),
      c.highest);
  // The default random source, sampled 200 times, must stay inside the same bounds.
  for (int i = 0; i < 200; ++i) {
    const nanoseconds w = RetryWait(c.failed_attempt);
    EXPECT_GE(w, c.lowest);
    EXPECT_LE(w, c.highest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RetryWaitTest,
    ::testing::Values(
        // half is 50 ms, so the 100 ms floor decides
        WaitCase{0, 100ms, 100ms}, WaitCase{1, 100ms, 200ms - 1ns},
        WaitCase{2, 200ms, 400ms - 1ns}, WaitCase{3, 400ms, 800ms - 1ns},
        WaitCase{4, 800ms, 1600ms - 1ns},
        // capped at 2 s before halving
        WaitCase{5, 1s, 2s - 1ns}, WaitCase{40, 1s, 2s - 1ns},
        WaitCase{-1, 100ms, 100ms}));

// For attempt 2 the base is 400 ms, so the random part is asked for below its half, 200 ms.
TEST(RetryWait, RandomPartIsAskedBelowHalf) {
  std::int64_t asked = 0;
  RetryWait(2, [&](std::int64_t bound) {
    asked = bound;
    return 0;
  });
  EXPECT_EQ(asked, nanoseconds(200ms).count());
}

struct ContentTypeCase {
  const char* value;
  bool json;
};

// Line feeds are printed as \n, so a case with an embedded line break stays on one line in test
// output.
void PrintTo(const ContentTypeCase& c, std::ostream* os) {
  *os << '"';
  for (const char* p = c.value; *p != '\0'; ++p) {
    if (*p == '\n') {
      *os << "\\n";
    } else {
      *os << *p;
    }
  }
  *os << '"';
}

class JSONContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(JSONContentTypeTest, Classifies) {
  EXPECT_EQ(IsJSONContentType(GetParam().value), GetParam().json)
      << GetParam().value;
}

// Letter case is ignored, and application or text with subtype json or a +json suffix count. A
// JSON type after ";" or on a later line also counts; other top-level types, a missing subtype and
// a bare "json" do not.
INSTANTIATE_TEST_SUITE_P(
    Values, JSONContentTypeTest,
    ::testing::Values(ContentTypeCase{"application/json", true},
                      ContentTypeCase{"application/json; charset=utf-8", true},
                      ContentTypeCase{"Application/JSON", true},
                      ContentTypeCase{"text/json", true},
                      ContentTypeCase{"application/problem+json", true},
                      ContentTypeCase{"application/vnd.api+json;v=1", true},
                      ContentTypeCase{"x; application/json", true},
                      ContentTypeCase{"text/html", false},
                      ContentTypeCase{"text/plain", false},
                      ContentTypeCase{"", false},
                      ContentTypeCase{"application/", false},
                      ContentTypeCase{"image/json", false},
                      ContentTypeCase{"json", false},
                      // a line feed stops the subtype before it reaches ";"
                      ContentTypeCase{"application/json\n;", false},
                      ContentTypeCase{"application/json x\nfoo", false},
                      ContentTypeCase{"text/html\napplication/json", true}));

// 50,000 copies of "text/" make a 250,000-character value that must still be classified; appending
// "json" makes it end in "text/json", which then counts.
TEST(JSONContentType, LongHostileValueIsHandled) {
  std::string v;
  for (int i = 0; i < 50000; ++i) v += "text/";
  EXPECT_FALSE(IsJSONContentType(v));
  v += "json";
  EXPECT_TRUE(IsJSONContentType(v));
}

TEST(Headers, LookupIgnoresLetterCaseAndKeepsOrder) {
  Headers h;
  h.Add("Content-Type", "text/html");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  // Get returns the first value stored under the name, in any letter case; Values returns all of
  // them in insertion order.
  EXPECT_EQ(h.Get("content-type").value_or(""), "text/html");
  EXPECT_EQ(h.Get("SET-COOKIE").value_or(""), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"),
            (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(h.Get("Location").has_value());
  EXPECT_TRUE(h.Has("SeT-CoOkIe"));
  // AppendToLast extends the value of the most recently added header, joined with a space, as "b=2
  // c=3" shows.
  h.AppendToLast("c=3");
  EXPECT_EQ(h.Values("set-cookie").back(), "b=2 c=3");
}

TEST(EqualFold, ComparesASCIILetterCaseOnly) {
  EXPECT_TRUE(utils::EqualFoldAscii("Location", "lOCATION"));
  EXPECT_FALSE(utils::EqualFoldAscii("Location", "Locations"));
  // Two byte sequences outside ASCII that differ are not folded together.
  EXPECT_FALSE(utils::EqualFoldAscii("\xc3\x84", "\xc3\xa4"));
}

TEST(ReportLine, HasDateTimeLevelTagAndText) {
  // 42 microseconds past a whole second become the fraction .000042 in the line.
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::seconds(1700000000) + std::chrono::microseconds(42));
  const std::string warn = FormatReportLine(ReportLevel::kWarn, "boom, Attempt 1", when);
  const std::string err = FormatReportLine(ReportLevel::kError, "boom", when);
  const std::regex layout(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000042 (WARN|ERROR) HTTPCLIENT .*$)");
  EXPECT_TRUE(std::regex_match(warn, layout)) << warn;
  EXPECT_TRUE(std::regex_match(err, layout)) << err;
  EXPECT_TRUE(warn.ends_with(" WARN HTTPCLIENT boom, Attempt 1")) << warn;
  EXPECT_TRUE(err.ends_with(" ERROR HTTPCLIENT boom")) << err;
  // The first 26 characters, "YYYY/MM/DD HH:MM:SS.ffffff", are the timestamp, and they are the
  // same for both lines because both use when.
  EXPECT_EQ(warn.substr(0, 26), err.substr(0, 26));
}

}  // namespace
}  // namespace httpclient
