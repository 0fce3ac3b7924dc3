/*
 * Unit tests of cli::App parsing, run through the options that app::OptionTable registers on it.
 * Most tests are table-driven and give each case a fresh App and OptionTable. Each case calls
 * Parse with in-memory streams through ParseWith, then checks the outcome (proceed flag and exit
 * status), the captured output and the values the table holds. The cases cover accepted command
 * lines, which error wins when several are present, help and hidden options, reparsing,
 * registration mistakes and the integer syntax of ParseTruncatedInt. The fixture pins COLUMNS to
 * 80 so that help text can be compared with ExpectedHelp80.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "test_support.h"
#include "utils/duration.h"
#include "app/options.h"
#include "expected_help.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using Args = std::vector<std::string>;

// Parse result together with everything the parser wrote to standard output and standard error.
struct Parsed {
  cli::ParseOutcome outcome;
  std::string out;
  std::string err;
};

// The program path is passed through to Parse, which takes the name it prints in error lines from
// it; the default path yields "vantel", the name ErrorLine assumes.
Parsed ParseWith(cli::App& app, const Args& args,
                 std::string_view program = "/usr/bin/vantel") {
  std::ostringstream out;
  std::ostringstream err;
  const cli::ParseOutcome o = app.Parse(args, program, out, err);
  return Parsed{o, out.str(), err.str()};
}

// Expected standard error for a failed parse under the default program path, e.g. "unknown long
// flag '--foo'" becomes "vantel: error: unknown long flag '--foo', try --help\n".
std::string ErrorLine(const std::string& text) {
  return "vantel: error: " + text + ", try --help\n";
}

// Members initialise in declaration order: COLUMNS is set before app_ exists, and opts_ registers
// on app_, so it must come after app_. ScopedEnv puts the old COLUMNS back when the fixture is
// destroyed.
class ParseTest : public ::testing::Test {
 protected:
  cli_test::ScopedEnv columns_{"COLUMNS", "80"};
  cli::App app_;
  app::OptionTable opts_{app_};
};

// Expected option values; the initialisers must equal the defaults OptionTable registers (one
// second interval, size 100, the /etc config path), since cases with no change compare against
// them.
struct Values {
  std::string scrape_uri;
  bool insecure = false;
  std::string config = "/etc/mirel-exporter/vantel.yaml";
  nanoseconds interval = seconds(1);
  int64_t size = 100;
  bool use_ratelimit = false;
};

struct AcceptCase {
  Args args;
  Values want;
};

TEST_F(ParseTest, AcceptedCommandLinesSetValues) {
  // Starts from the defaults and applies one edit, so each case states only what differs from a
  // plain run.
  auto with = [](auto change) {
    Values v;
    change(v);
    return v;
  };
  // A short option takes the rest of its word verbatim, so "-c=x" yields "=x" while "--config=a=b"
  // splits only at the first '='. "-s" with "" sets scrape_uri to "", the same as its default.
  // Sizes truncate toward zero (2.9 gives 2, -2.9 gives -2), and "1m30s" gives 90 seconds.
  const std::vector<AcceptCase> cases = {
      {{}, Values{}},
      {{"-c", "/tmp/x.yaml"},
       with([](Values& v) { v.config = "/tmp/x.yaml"; })},
      {{"--config=/tmp/x.yaml"},
       with([](Values& v) { v.config = "/tmp/x.yaml"; })},
      {{"-c/tmp/x.yaml"}, with([](Values& v) { v.config = "/tmp/x.yaml"; })},
      {{"--config", "/tmp/x.yaml"},
       with([](Values& v) { v.config = "/tmp/x.yaml"; })},
      {{"--config="}, with([](Values& v) { v.config = ""; })},
      {{"--config=a=b"}, with([](Values& v) { v.config = "a=b"; })},
      {{"-c", "a=b"}, with([](Values& v) { v.config = "a=b"; })},
      {{"-c=x"}, with([](Values& v) { v.config = "=x"; })},
      {{"--scrape_uri=-x"}, with([](Values& v) { v.scrape_uri = "-x"; })},
      {{"-s-x"}, with([](Values& v) { v.scrape_uri = "-x"; })},
      {{"-s", ""}, Values{}},
      {{"-shttp://a/b"}, with([](Values& v) { v.scrape_uri = "http://a/b"; })},
      {{"--insecure"}, with([](Values& v) { v.insecure = true; })},
      {{"--no-insecure"}, Values{}},
      {{"--no-help"}, Values{}},
      {{"--use_ratelimit"}, with([](Values& v) { v.use_ratelimit = true; })},
      {{"--rate_limit_size=2.9"}, with([](Values& v) { v.size = 2; })},
      {{"--rate_limit_size", "1e3"}, with([](Values& v) { v.size = 1000; })},
      {{"--rate_limit_size=-2.9"}, with([](Values& v) { v.size = -2; })},
      {{"--rate_limit_interval=1m30s"},
       with([](Values& v) { v.interval = seconds(90); })},
      {{"--rate_limit_interval", "250ms"},
       with([](Values& v) { v.interval = std::chrono::milliseconds(250); })},
      // A switch followed by a value option in one group.
      {{"-c", "a", "--insecure", "-s", "http://x", "--use_ratelimit"},
       with([](Values& v) {
         v.config = "a";
         v.insecure = true;
         v.scrape_uri = "http://x";
         v.use_ratelimit = true;
       })},
  };
  // Each case builds its own App and table, so a case cannot see values left by the one before;
  // the fixture's app_ is not used here.
  for (const auto& c : cases) {
    cli::App app;
    const app::OptionTable o(app);
    const Parsed r = ParseWith(app, c.args);
    // Prints the argument list alongside any failing expectation below, so the failing case can be
    // identified.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_TRUE(r.outcome.proceed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(o.Values().config.scrape_uri, c.want.scrape_uri);
    EXPECT_EQ(o.Values().config.insecure, c.want.insecure);
    EXPECT_EQ(o.Values().config.path, c.want.config);
    EXPECT_EQ(o.Values().rate_limit.interval, c.want.interval);
    EXPECT_EQ(o.Values().rate_limit.size, c.want.size);
    EXPECT_EQ(o.Values().rate_limit.enabled, c.want.use_ratelimit);
  }
}

// Only the probe options on the command line are marked given, so that the
// configuration file still fills the others; a default is not the user's.
TEST_F(ParseTest, ProbeOptionsOnTheCommandLineAreMarkedGiven) {
  using config::ProbeKeys;
  // probe_given records only options the user wrote, so an unset key means the configuration file
  // may still supply it.
  struct Case {
    Args args;
    ProbeKeys want;
  };
  auto keys = [](auto set) {
    ProbeKeys k;
    set(k);
    return k;
  };
  // A negated switch counts as given with value false, which differs from the empty case where the
  // key stays unset; "--collect.incidents" records true.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--probe.max-targets=1000"}, keys([](ProbeKeys& k) { k.max_targets = 1000; })},
      {{"--probe.isolated", "--web.max-requests", "8"}, keys([](ProbeKeys& k) {
         k.isolated = true;
         k.max_requests = 8;
       })},
      {{"--no-collect.incidents", "--statusio.api-url=http://127.0.0.1:9/"},
       keys([](ProbeKeys& k) {
         k.incidents = false;
         k.statusio_api = "http://127.0.0.1:9/";
       })},
      {{"--collect.incidents"}, keys([](ProbeKeys& k) { k.incidents = true; })},
      {{"--web.max-connections=32", "--web.read-header-timeout", "2s"}, keys([](ProbeKeys& k) {
         k.max_connections = 32;
         k.read_header_timeout = seconds(2);
       })},
      {{"--probe.idle-connection-timeout=0s"},
       keys([](ProbeKeys& k) { k.idle_connection_timeout = seconds(0); })},
      {{"--no-probe.isolated", "--probe.series-ttl=1m", "--probe.timeout-offset=250ms"},
       keys([](ProbeKeys& k) {
         k.timeout_offset = milliseconds(250);
         k.series_ttl = minutes(1);
         k.isolated = false;
       })},
  };
  for (const auto& c : cases) {
    cli::App app;
    const app::OptionTable o(app);
    const Parsed r = ParseWith(app, c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(r.outcome.proceed) << r.err;
    // ProbeKeys is compared whole, so any key set beyond those listed in the case also fails it.
    EXPECT_TRUE(o.Values().config.probe_given == c.want);
  }
  // A later parse forgets what an earlier one was given.
  cli::App app;
  const app::OptionTable o(app);
  // The same App is parsed twice; the second, empty parse must clear isolated even though the
  // first set it.
  ASSERT_TRUE(ParseWith(app, {"--probe.isolated"}).outcome.proceed);
  ASSERT_TRUE(ParseWith(app, {}).outcome.proceed);
  EXPECT_FALSE(o.Values().config.probe_given.isolated.has_value());
}

struct ErrorCase {
  Args args;
  std::string text;
};

TEST_F(ParseTest, RejectedCommandLinesReportTheFirstError) {
  // Taken from ParseDuration itself, so the case checks that its error text is passed through
  // unchanged rather than repeating its wording.
  const std::string bad_duration = utils::ParseDuration("abc").Error().Text();
  // After "--" every word is positional and rejected as unexpected, even one that looks like a
  // flag or an @ file. A value option refuses a following word that starts with '-', including "-"
  // and "--". Number errors use strconv.ParseFloat wording, and "1e400" is out of range.
  const std::vector<ErrorCase> cases = {
      {{"--foo"}, "unknown long flag '--foo'"},
      {{"--Config=x"}, "unknown long flag '--Config'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"---"}, "unknown long flag '---'"},
      {{"--no-"}, "unknown long flag '--no-'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-foo"}, "unknown long flag '--no-foo'"},
      {{"--no-no-insecure"}, "unknown long flag '--no-no-insecure'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      // The rest of a group of switches is read as further switches.
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-h-"}, "unknown short flag '--'"},
      {{"--insecure=true"}, "unexpected true"},
      {{"--insecure="}, "unexpected "},
      {{"foo"}, "unexpected foo"},
      {{""}, "unexpected "},
      {{"--", "foo"}, "unexpected foo"},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--", "@nowhere"}, "unexpected @nowhere"},
      {{"foo", "--bar"}, "unexpected foo"},
      {{"--bar", "foo"}, "unknown long flag '--bar'"},
      {{"-s"}, "expected argument for flag '-s'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"-c", "-"}, "expected argument for flag '-c'"},
      {{"-c", "-x"}, "expected argument for flag '-c'"},
      {{"-c", "--"}, "expected argument for flag '-c'"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"-c", "a", "-c", "b"}, "flag 'config' cannot be repeated"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_size=abc"},
       "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {{"--rate_limit_size=1e400"},
       "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {{"--rate_limit_interval=abc"}, bad_duration},
      // Tokenising errors come before malformed values and repeats.
      {{"--rate_limit_size=x", "--foo"}, "unknown long flag '--foo'"},
      {{"-c", "a", "-c", "b", "zzz"}, "unexpected zzz"},
      // Among malformed values and repeats, the first in order is reported.
      {{"--rate_limit_size=x", "-c", "a", "-c", "b"},
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"-c", "a", "-c", "b", "--rate_limit_size=x"},
       "flag 'config' cannot be repeated"},
  };
  for (const auto& c : cases) {
    cli::App app;
    const app::OptionTable o(app);
    const Parsed r = ParseWith(app, c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(r.outcome.proceed);
    // Every rejected command line exits with status 1 and writes only one error line to standard
    // error.
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.err, ErrorLine(c.text));
    EXPECT_EQ(r.out, "");
    // A failed parse leaves every value at its default.
    EXPECT_EQ(o.Values().config.path, "/etc/mirel-exporter/vantel.yaml");
    EXPECT_EQ(o.Values().config.scrape_uri, "");
    EXPECT_EQ(o.Values().rate_limit.size, 100);
  }
}

// The name is the last path element: a trailing slash is dropped, "/" stays "/" and an empty path
// becomes ".".
TEST_F(ParseTest, ErrorLineUsesTheProgramFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/vantel", "vantel"},
      {"vantel", "vantel"},
      {"./bin/vantel/", "vantel"},
      {"/", "/"},
      {"", "."},
  };
  for (const auto& [path, name] : cases) {
    // The fixture's app_ is parsed once per path, so the same error must come out on every
    // reparse.
    const Parsed r = ParseWith(app_, {"--foo"}, path);
    EXPECT_EQ(r.err, name + ": error: unknown long flag '--foo', try --help\n")
        << path;
  }
}

// Help exits 0 with the text on standard error and takes precedence over bad values and repeats.
// It also holds when help is inside a short group ("-hh", "-hc") or is later negated.
TEST_F(ParseTest, HelpGoesToStandardErrorAndWinsOverBadValues) {
  const std::vector<Args> cases = {
      {"--help"},
      {"-h"},
      {"--help", "--rate_limit_size=abc"},
      {"--rate_limit_interval=abc", "-h"},
      {"-c", "a", "-c", "b", "--help"},
      {"-hh"},
      {"-hc", "/tmp/x"},
      {"--help", "--no-help"},
  };
  for (const auto& args : cases) {
    const Parsed r = ParseWith(app_, args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(r.outcome.proceed);
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.err, cli_test::ExpectedHelp80("vantel"));
    EXPECT_EQ(r.out, "");
  }
}

// An unknown flag is a tokenising error and beats help, giving status 1 and no help text.
TEST_F(ParseTest, TokenisingErrorWinsOverHelp) {
  const Parsed r = ParseWith(app_, {"--help", "--foo"});
  EXPECT_EQ(r.outcome.exit_status, 1);
  EXPECT_EQ(r.err, ErrorLine("unknown long flag '--foo'"));
}

struct HiddenCase {
  Args args;
  std::string out;  // expected standard output
};

// Hidden options write to standard output and exit 0. The first one read acts, except that
// completion takes precedence over any other hidden option. "--completion-bash" lists the option
// lines only when followed by "--", and otherwise prints nothing. Words after it are never read,
// so an unreadable @ file or a missing value goes unreported.
TEST_F(ParseTest, HiddenOptionsActBeforeTheFirstError) {
  const std::string help = cli_test::ExpectedHelp80("vantel");
  const std::string man = app_.ManPage("vantel");
  const std::string bash = app_.BashCompletionScript("vantel");
  const std::string zsh = app_.ZshCompletionScript("vantel");
  // The option lines that "--completion-bash --" is expected to print.
  const std::string all =
      cli_test::kOptionLines;
  const std::vector<HiddenCase> cases = {
      {{"--help-long"}, help},
      {{"--help-man"}, man},
      {{"--completion-script-bash"}, bash},
      {{"--completion-script-zsh"}, zsh},
      {{"--completion-bash", "--"}, all},
      {{"--completion-bash"}, ""},
      {{"--help-long", "--foo"}, help},
      {{"--help-long=x"}, help},
      {{"--help-long", "--rate_limit_size=abc"}, help},
      {{"--help-long", "--help-long"}, help},
      {{"--help", "--help-long"}, help},
      {{"-c", "a", "--help-man", "--help-long"}, man},
      {{"--help-long", "--help-man"}, help},
      // Completion goes first among the hidden options read.
      {{"--help-long", "--completion-bash", "--"}, all},
      // Nothing after the completion option is read, however odd it is.
      {{"--completion-bash", "@/nonexistent/file", "--"}, all},
      {{"--completion-bash", "--foo", "--config"}, ""},
  };
  for (const auto& c : cases) {
    const Parsed r = ParseWith(app_, c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(r.outcome.proceed);
    EXPECT_EQ(r.outcome.exit_status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A hidden option placed after an error does not run; the error is reported with status 1 and
// standard output stays empty.
TEST_F(ParseTest, HiddenOptionAfterTheFirstErrorDoesNotAct) {
  for (const Args& args :
       {Args{"--foo", "--help-long"}, Args{"zzz", "--completion-bash", "--"}}) {
    const Parsed r = ParseWith(app_, args);
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": error: "), std::string::npos);
  }
}

// The negated forms of hidden options are accepted, do nothing, and let the parse proceed.
TEST_F(ParseTest, NegatedHiddenOptionsDoNothing) {
  const Parsed r = ParseWith(app_, {"--no-help-long", "--no-completion-bash"});
  EXPECT_TRUE(r.outcome.proceed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The second, empty parse must restore both values that the first changed.
TEST_F(ParseTest, ReparsingStartsFromTheDefaults) {
  ASSERT_TRUE(ParseWith(app_, {"-c", "/a", "--insecure"}).outcome.proceed);
  EXPECT_EQ(opts_.Values().config.path, "/a");
  EXPECT_TRUE(opts_.Values().config.insecure);
  ASSERT_TRUE(ParseWith(app_, {}).outcome.proceed);
  EXPECT_EQ(opts_.Values().config.path, "/etc/mirel-exporter/vantel.yaml");
  EXPECT_FALSE(opts_.Values().config.insecure);
}

// Registering options already stores their defaults in the table, before any Parse call.
TEST(RegistrationTest, HandlesShowDefaultsBeforeParsing) {
  cli::App app;
  const app::OptionTable o(app);
  EXPECT_EQ(o.Values().config.path, "/etc/mirel-exporter/vantel.yaml");
  EXPECT_EQ(o.Values().rate_limit.interval, seconds(1));
  EXPECT_EQ(o.Values().rate_limit.size, 100);
  EXPECT_FALSE(o.Values().config.insecure);
}

// Mistakes made while registering options are not raised when they happen; the next Parse reports
// them as an ordinary error line with status 1, even with no arguments. An Int default goes
// through the same float parsing as a command-line value.
TEST(RegistrationTest, MistakesAreReportedByParse) {
  struct Case {
    void (*setup)(cli::App&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](cli::App& a) { a.Bool("help", "again"); },
       "duplicate long flag --help"},
      {[](cli::App& a) {
         a.Bool("one", "x", 'o');
         a.Bool("two", "y", 'o');
       },
       "duplicate short flag -o"},
      {[](cli::App& a) { a.SetShort("missing", 'm'); },
       "no flag --missing to give a short form"},
      {[](cli::App& a) { a.Bool("a=b", "x"); }, "invalid flag name \"a=b\""},
      {[](cli::App& a) { a.Int("n", "x", "ten"); },
       "invalid default for flag 'n': strconv.ParseFloat: parsing \"ten\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    cli::App app;
    c.setup(app);
    const Parsed r = ParseWith(app, {});
    EXPECT_FALSE(r.outcome.proceed);
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.err, ErrorLine(c.text));
  }
}

struct IntCase {
  std::string text;
  std::optional<int64_t> want;
};

// ParseTruncatedInt accepts only decimal float syntax, with an optional sign, fraction and
// exponent, and truncates toward zero. It rejects hex, underscores, surrounding spaces, inf and
// nan, and any result that does not fit int64. Underflow such as "1e-400" is accepted as 0, while
// overflow such as "1e400" is rejected.
TEST(ValueTest, IntegersAreDecimalFloatsTruncatedTowardZero) {
  const std::vector<IntCase> cases = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1E2", 100},
      {"+7", 7},
      {".5", 0},
      {"5.", 5},
      {"0.999", 0},
      {"1e-400", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854774784", 9223372036854774784},
      {"9223372036854775807", std::nullopt},  // rounds to 2^63
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = cli::detail::ParseTruncatedInt(c.text);
    if (c.want) {
      ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Error().Text();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.Ok()) << c.text;
    }
  }
}

}  // namespace
