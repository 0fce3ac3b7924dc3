/*
 * Checks the record formatting helpers with fixed records stamped kWhen. Each LayoutCase holds one
 * record and its expected text in three layouts: the plain key=value layout, the ANSI-coloured
 * terminal layout and the bracketed file layout. The three parameterised tests format each record
 * under the kCET zone rule. Separate tests pin the level words and colour codes, the quoting of
 * plain values and the local-time timestamp format. They also pin rune counting, which the
 * terminal layout uses to pad short messages to 44 characters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logger/internal.h"
#include "test_util.h"

namespace logger {
namespace {

using namespace std::chrono;
using detail::Caller;
using detail::FormatRecord;
using detail::Layout;
using detail::Record;

// A POSIX TZ rule string, so the expected offsets follow from the rule itself: +01:00 in March and
// +02:00 in July.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2025-03-01T09:15:02.5031+01:00
const system_clock::time_point kWhen =
    sys_days{year{2025} / 3 / 1} + 8h + 15min + 2s + 503100us;

std::string Spaces(size_t n) { return std::string(n, ' '); }

struct LayoutCase {
  std::string name;
  Record record;
  std::string plain;
  std::string terminal;
  std::string file;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Every record carries kWhen, so only level, message, fields and caller vary. Without a caller,
// the file layout shows a bare colon where the bracketed location would be.
Record Rec(Level level, std::string message, Fields fields = {},
           std::optional<Caller> caller = std::nullopt) {
  Record r;
  r.level = level;
  r.time = kWhen;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.caller = std::move(caller);
  return r;
}

// More traces: the terminal and file layouts drop one trailing line feed. In
// OnlyOneLineFeedRemoved the escaped rest, two\n, has 5 runes, plus 39 spaces of padding. A
// repeated key keeps its last value, k=2, which the file layout shows at the key's first position.
// An empty message drops msg from the plain layout entirely, and messages of 44 runes or more get
// no padding.
std::vector<LayoutCase> LayoutCases() {
  const std::string t = "2025-03-01T09:15:02.5031+01:00";
  // The terminal layout pads the message to 44 runes, then adds a space, then each field as a
  // space, the coloured key, = and the value; "Use default config" has 18 runes, hence Spaces(26).
  // Plain and terminal sort fields by key, while the file layout keeps the given order and, in
  // these rows, shows no error-valued or monostate field.
  return {
      {"InfoWithSpaces", Rec(Level::kInfo, "Use default config"),
       "level=info msg=\"Use default config\"\n",
       "\x1b[36mINFO\x1b[0m Use default config" + Spaces(26) + " \n",
       "[INFO] " + t + "  :  Use default config\n"},
      {"ErrorWithFieldsAndCaller",
       Rec(Level::kError, "Failed to encode healthz response",
           Fields{{"method", std::string("GET")},
                  {"path", std::string("/healthz")},
                  {"error", utils::Error("json: unsupported value")}},
           Caller{"F", 150}),
       "level=error msg=\"Failed to encode healthz response\" "
       "error=\"json: unsupported value\" method=GET path=/healthz\n",
       "\x1b[31mERRO\x1b[0m Failed to encode healthz response" + Spaces(11) + " " +
           " \x1b[31merror\x1b[0m=\"json: unsupported value\"" + " \x1b[31mmethod\x1b[0m=GET" +
           " \x1b[31mpath\x1b[0m=/healthz\n",
       "[ERROR] " + t +
           "  [F:150]: method=GET path=/healthz  Failed to encode healthz "
           "response\n"},
      {"TrailingLineFeed", Rec(Level::kInfo, "vantel version: 1.0.0\n"),
       "level=info msg=\"vantel version: 1.0.0\\n\"\n",
       "\x1b[36mINFO\x1b[0m vantel version: 1.0.0" + Spaces(23) + " \n",
       // The record's own line end stands for the message's last one.
       "[INFO] " + t + "  :  vantel version: 1.0.0\n"},
      {"QuotesAndControlCharacters",
       Rec(Level::kWarning, "say \"hi\" \\ \t\a\b\f\r\v\x01\x1f\x7f end"),
       R"(level=warning msg="say \"hi\" \\ \t\a\b\f\r\v\x01\x1f\x7f end")"
       "\n",
       // Control characters show as escapes: a record is one line, and text
       // from outside never steers a terminal.
       std::string("\x1b[33mWARN\x1b[0m ") + R"(say "hi" \ \t\x07\x08\x0c\r\x0b\x01\x1f\x7f end)" + " \n",
       "[WARNING] " + t + R"(  :  say "hi" \ \t\x07\x08\x0c\r\x0b\x01\x1f\x7f end)" + "\n"},
      {"InvalidUtf8AndNonPrintables",
       Rec(Level::kDebug,
           "caf\xc3\xa9 \xff\xc3( nb\xc2\xa0sp zw\xe2\x80\x8b "
           "tag\xf3\xa0\x80\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd"),
       "level=debug msg=\"caf\xc3\xa9"
       R"( \xff\xc3( nb\u00a0sp zw\u200b tag\U000e0001 )"
       "\xf0\x9f\x98\x80 \xef\xbf\xbd\"\n",
       "\x1b[37mDEBU\x1b[0m caf\xc3\xa9 \xff\xc3( nb\xc2\xa0sp zw\xe2\x80\x8b "
       "tag\xf3\xa0\x80\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd" +
           Spaces(17) + " \n",
       "[DEBUG] " + t +
           "  :  caf\xc3\xa9 \xff\xc3( nb\xc2\xa0sp zw\xe2\x80\x8b "
           "tag\xf3\xa0\x80\x81 \xf0\x9f\x98\x80 \xef\xbf\xbd\n"},
      {"PlaceholdersInMessageAndLongMessage",
       Rec(Level::kInfo, "%levelname% %time% [%filename%:%lineno%] %extends% %message%",
           Fields{{"k", std::string("v")}}, Caller{"/src/a.cpp", 7}),
       "level=info msg=\"%levelname% %time% [%filename%:%lineno%] %extends% "
       "%message%\" k=v\n",
       "\x1b[36mINFO\x1b[0m %levelname% %time% [%filename%:%lineno%] "
       "%extends% %message%  \x1b[36mk\x1b[0m=v\n",
       "[INFO] " + t +
           "  [/src/a.cpp:7]: k=v  %levelname% %time% [%filename%:%lineno%] "
           "%extends% %message%\n"},
      {"FieldsOfEveryKind",
       Rec(Level::kInfo, "ok-1.2_a/b@c^d+e",
           Fields{{"str", std::string("GET")},
                  {"spaced", std::string("a b")},
                  {"empty", std::string("")},
                  {"int", int64_t{-42}},
                  {"flag", true},
                  {"off", false},
                  {"when", kWhen},
                  {"error", utils::Error("boom it")},
                  {"none", std::monostate{}}}),
       "level=info msg=ok-1.2_a/b@c^d+e empty= error=\"boom it\" flag=true "
       "int=-42 none=\"<nil>\" off=false spaced=\"a b\" str=GET "
       "when=\"2025-03-01 09:15:02.5031 +0100 CET\"\n",
       "\x1b[36mINFO\x1b[0m ok-1.2_a/b@c^d+e" + Spaces(28) + " " +
           " \x1b[36mempty\x1b[0m=" + " \x1b[36merror\x1b[0m=\"boom it\"" +
           " \x1b[36mflag\x1b[0m=true" + " \x1b[36mint\x1b[0m=-42" +
           " \x1b[36mnone\x1b[0m=\"<nil>\"" + " \x1b[36moff\x1b[0m=false" +
           " \x1b[36mspaced\x1b[0m=\"a b\"" + " \x1b[36mstr\x1b[0m=GET" +
           " \x1b[36mwhen\x1b[0m=\"2025-03-01 09:15:02.5031 +0100 CET\"\n",
       "[INFO] " + t +
           "  : str=GET spaced=a b empty= int=-42 flag=true off=false "
           "when=2025-03-01 09:15:02.5031 +0100 CET  ok-1.2_a/b@c^d+e\n"},
      {"EmptyMessage", Rec(Level::kWarning, "", Fields{{"a", std::string("1")}}),
       "level=warning a=1\n", "\x1b[33mWARN\x1b[0m " + Spaces(44) + " " + " \x1b[33ma\x1b[0m=1\n",
       "[WARNING] " + t + "  : a=1  \n"},
      {"ExactlyFortyFourCharacters", Rec(Level::kInfo, std::string(44, 'x')),
       "level=info msg=" + std::string(44, 'x') + "\n",
       "\x1b[36mINFO\x1b[0m " + std::string(44, 'x') + " \n",
       "[INFO] " + t + "  :  " + std::string(44, 'x') + "\n"},
      {"OnlyOneLineFeedRemoved", Rec(Level::kInfo, "two\n\n"), "level=info msg=\"two\\n\\n\"\n",
       "\x1b[36mINFO\x1b[0m two\\n" + Spaces(39) + " \n", "[INFO] " + t + "  :  two\\n\n"},
      {"RepeatedKeyKeepsLastValue",
       Rec(Level::kInfo, "dup",
           Fields{{"k", std::string("1")}, {"j", std::string("x")}, {"k", std::string("2")}}),
       "level=info msg=dup j=x k=2\n",
       "\x1b[36mINFO\x1b[0m dup" + Spaces(41) + " " + " \x1b[36mj\x1b[0m=x" +
           " \x1b[36mk\x1b[0m=2\n",
       "[INFO] " + t + "  : k=2 j=x  dup\n"},
      {"UnknownLevel", Rec(static_cast<Level>(9), "x"), "level=unknown msg=x\n",
       "\x1b[36mUNKN\x1b[0m x" + Spaces(43) + " \n", "[UNKNOWN] " + t + "  :  x\n"},
  };
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, Plain) {
  // The zone is pinned for the test's scope, so the file layout's local time and the when field
  // match the table.
  testing::ScopedTZ tz(kCET);
  EXPECT_EQ(FormatRecord(Layout::kPlain, GetParam().record), GetParam().plain);
}

TEST_P(LayoutTest, Terminal) {
  testing::ScopedTZ tz(kCET);
  EXPECT_EQ(FormatRecord(Layout::kTerminal, GetParam().record), GetParam().terminal);
}

TEST_P(LayoutTest, File) {
  testing::ScopedTZ tz(kCET);
  EXPECT_EQ(FormatRecord(Layout::kFile, GetParam().record), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Records, LayoutTest,
                         ::testing::ValuesIn(LayoutCases()),
                         [](const auto& info) { return info.param.name; });

TEST(LayoutTest, LevelWordsAndColours) {
  struct Case {
    Level level;
    std::string plain, file, colour, terminal;
  };
  // The terminal word is the file word cut to four letters, and the colour is the ANSI code placed
  // between ESC[ and m.
  const Case cases[] = {
      {Level::kError, "error", "ERROR", "31", "ERRO"},
      {Level::kWarning, "warning", "WARNING", "33", "WARN"},
      {Level::kInfo, "info", "INFO", "36", "INFO"},
      {Level::kDebug, "debug", "DEBUG", "37", "DEBU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const Record r = Rec(c.level, "m");
    EXPECT_EQ(FormatRecord(Layout::kPlain, r), "level=" + c.plain + " msg=m\n");
    EXPECT_EQ(FormatRecord(Layout::kTerminal, r),
              "\x1b[" + c.colour + "m" + c.terminal + "\x1b[0m m" + Spaces(43) + " \n");
    // Only the prefix of the file layout is checked, because the rest carries the time.
    EXPECT_EQ(FormatRecord(Layout::kFile, r).rfind("[" + c.file + "] ", 0), 0u);
  }
}

TEST(LayoutTest, PlainValueQuoting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a,b", "\"a,b\""},
      {"x:1", "\"x:1\""},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong slash
      {"\xe2\x82", R"("\xe2\x82")"},          // cut short
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},  // CJK, printable
      {"'", "\"'\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::PlainValue(c.in), c.out) << "input: " << c.in;
  }
}

TEST(LayoutTest, TimeInLocalZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  const auto day = sys_days{year{2025} / 3 / 1};
  // The fraction keeps only significant digits (.5031, .5, none for whole seconds), and a zero UTC
  // offset is written Z. 500ms before the epoch gives 23:59:59.5, so a negative time falls in the
  // earlier second.
  const Case cases[] = {
      {kCET, kWhen, "2025-03-01T09:15:02.5031+01:00"},
      {"UTC0", day + 8h + 15min + 2s, "2025-03-01T08:15:02Z"},
      {kCET, sys_days{year{2025} / 7 / 1} + 12h, "2025-07-01T14:00:00+02:00"},
      {"<-0330>3:30", day + 8h + 15min + 2s + 500ms,
       "2025-03-01T04:45:02.5-03:30"},
      {"UTC0", day + 1ns, "2025-03-01T00:00:00.000000001Z"},
      {"UTC0", system_clock::time_point{} - 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    testing::ScopedTZ tz(c.tz);
    EXPECT_EQ(detail::TimeRFC3339Nano(c.t), c.want) << c.tz;
  }
}

TEST(LayoutTest, RuneCount) {
  EXPECT_EQ(detail::RuneCount(""), 0u);
  EXPECT_EQ(detail::RuneCount("abc"), 3u);
  EXPECT_EQ(detail::RuneCount("caf\xc3\xa9"), 4u);
  EXPECT_EQ(detail::RuneCount("\xf0\x9f\x98\x80"), 1u);
  // Each byte that does not start a complete valid sequence counts as one rune: the cut-short pair
  // followed by z gives 3.
  EXPECT_EQ(detail::RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(detail::RuneCount("\xe2\x82z"), 3u);
}

}  // namespace
}  // namespace logger
