/*
 * Tests cli::App's help text, man page and terminal width lookup. The help is compared whole at 80
 * and 50 columns, then at widths with no room or unlimited room, with multi-byte text and with
 * value placeholders. The width a parse uses comes from COLUMNS, then from the terminal of the
 * stream written to, then defaults to 80; Pty makes that testable with a pseudo-terminal of a
 * chosen width. The man page tests check the troff output whole, check that option text cannot
 * start troff requests or escapes, and run groff over it when it is installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "test_support.h"
#include "app/options.h"
#include "expected_help.h"

namespace {

// Owns the two ends of a pseudo-terminal.
class Pty {
 public:
  // The window size is given at creation, so asking the slave end for its size reports cols
  // columns. openpty returns 0 on success; on failure ok_ stays false.
  explicit Pty(unsigned short cols) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = 24;
    ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
  }
  // Both ends are closed only when openpty succeeded, so -1 is never passed to close.
  ~Pty() {
    if (ok_) {
      ::close(master_);
      ::close(slave_);
    }
  }
  // A copy would close the same descriptors a second time.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool Ok() const { return ok_; }
  // The slave end is the terminal side; tests pass it where code looks up a window size.
  int Fd() const { return slave_; }

 private:
  bool ok_ = false;
  int master_ = -1;
  int slave_ = -1;
};

// The same expected text serves the arguments-file test, where --help-long prints it from a file.
TEST(HelpTest, LayoutAtEightyColumns) {
  cli::App app;
  const app::OptionTable table(app);
  EXPECT_EQ(app.HelpText("vantel", 80), cli_test::ExpectedHelp80("vantel"));
}

TEST(HelpTest, LayoutAtANarrowWidth) {
  cli::App app;
  const app::OptionTable table(app);
  // 50 columns leave 50 - 29 - 4 = 17 for the help texts, so even
  // "Configuration file" wraps.
  const std::string want =
      "usage: vantel [<flags>]\n"
      "\n"
      "A Prometheus exporter for status pages. Engines,\n"
      "for /probe?engine=NAME: atlassian, statusio,\n"
      "incidentio, instatus, betterstack, cachet, sorry,\n"
      "statuspal, slack, googlecloud.\n"
      "\n"
      "Flags:\n"
      "  -h, --help                     Show\n"
      "                                 context-sensitive\n"
      "                                 help (also try\n"
      "                                 --help-long and\n"
      "                                 --help-man).\n"
      "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
      "      --insecure                 Ignore server\n"
      "                                 certificate if\n"
      "                                 using https,\n"
      "                                 Default: false.\n"
      "  -c, --config=\"/etc/mirel-exporter/vantel.yaml\"  \n"
      "                                 Configuration\n"
      "                                 file\n"
      "      --rate_limit_interval=1s   rate limit\n"
      "                                 interval\n"
      "      --rate_limit_size=100      rate limit size\n"
      "      --use_ratelimit            use rate limit\n"
      "      --probe.timeout-offset=500ms  \n"
      "                                 Taken off\n"
      "                                 Prometheus's\n"
      "                                 scrape timeout to\n"
      "                                 give each\n"
      "                                 collection's\n"
      "                                 deadline.\n"
      "      --probe.max-targets=1000   Status pages\n"
      "                                 whose series are\n"
      "                                 kept; the least\n"
      "                                 recently\n"
      "                                 collected is\n"
      "                                 forgotten beyond\n"
      "                                 it. 0 for no\n"
      "                                 bound.\n"
      "      --probe.series-ttl=0s      Forget a status\n"
      "                                 page not\n"
      "                                 collected within\n"
      "                                 this long. 0\n"
      "                                 keeps it.\n"
      "      --probe.isolated           A /probe reply\n"
      "                                 holds only the\n"
      "                                 probed page's\n"
      "                                 series; process\n"
      "                                 metrics stay on\n"
      "                                 the metrics path.\n"
      "      --probe.idle-connection-timeout=90s  \n"
      "                                 How long a page's\n"
      "                                 connection stays\n"
      "                                 open, idle, for\n"
      "                                 its next\n"
      "                                 collection. 0\n"
      "                                 closes it with\n"
      "                                 its collection.\n"
      "      --probe.tls-ca-file=PROBE.TLS-CA-FILE  \n"
      "                                 Certificates\n"
      "                                 (PEM) trusted for\n"
      "                                 pages' TLS\n"
      "                                 besides the\n"
      "                                 system's roots,\n"
      "                                 such as a private\n"
      "                                 authority's.\n"
      "      --web.max-requests=0       Scrapes of /probe\n"
      "                                 and the metrics\n"
      "                                 path served at\n"
      "                                 once; more get\n"
      "                                 503. 0 for no\n"
      "                                 bound.\n"
      "      --web.max-connections=512  Scrapes of /probe\n"
      "                                 and the metrics\n"
      "                                 path in flight at\n"
      "                                 once, running or\n"
      "                                 queued; more get\n"
      "                                 503. 0 for no\n"
      "                                 bound.\n"
      "      --web.read-header-timeout=10s  \n"
      "                                 Time a client has\n"
      "                                 to send a\n"
      "                                 request's\n"
      "                                 headers; 0 for no\n"
      "                                 limit.\n"
      "      --collect.incidents        Read the pages'\n"
      "                                 incidents and\n"
      "                                 maintenances (on\n"
      "                                 by default;\n"
      "                                 --no-collect.incidents\n"
      "                                 turns it off).\n"
      "      --statusio.api-url=\"https://api.status.io\"  \n"
      "                                 Where Status.io's\n"
      "                                 public status API\n"
      "                                 answers.\n"
      "\n";
  // The description wraps at the full 50 columns, option help at 17. A word longer than 17
  // columns, such as --no-collect.incidents at 22, is kept whole on a line of its own.
  EXPECT_EQ(app.HelpText("vantel", 50), want);
}

// Zero, negative and minimum widths leave no room, yet every word is still printed, one per line
// at column 33. The largest int64 width keeps --help's whole text on one line.
TEST(HelpTest, WidthWithNoRoomPutsEachWordOnItsOwnLine) {
  cli::App app;
  const app::OptionTable table(app);
  for (int64_t width :
       {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    const std::string text = app.HelpText("vantel", width);
    EXPECT_NE(text.find("  -s, --scrape_uri=SCRAPE_URI    Scrape\n" +
                        std::string(33, ' ') + "URI\n"),
              std::string::npos)
        << width;
  }
  const std::string wide =
      app.HelpText("vantel", std::numeric_limits<int64_t>::max());
  EXPECT_NE(wide.find("Show context-sensitive help (also try --help-long and "
                      "--help-man).\n"),
            std::string::npos);
}

TEST(HelpTest, ColumnsCountCharactersNotBytes) {
  cli::App app;  // "    --help" and "    --x": the first column is 10 wide
  app.Bool("x",
           "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 "
           "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4");
  // 10 + 4 + 9: room for two words of four characters and a space.
  const std::string text = app.HelpText("p", 23);
  // Widths are counted in characters: each word is eight bytes but four characters, so two words
  // and a space fit in 9 columns, while counted in bytes only one would. The next line is indented
  // 10 + 4 = 14 spaces.
  EXPECT_NE(
      text.find("      --x     \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 "
                "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\n" +
                std::string(14, ' ') + "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\n"),
      std::string::npos)
      << text;
}

// An empty default shows the option's name in upper case, for strings and ints alike. A duration's
// default is printed as given, and a string default is quoted, with its own quotes escaped by a
// backslash.
TEST(HelpTest, ValueWithoutDefaultShowsTheUpperCaseName) {
  cli::App app;
  app.String("log_path", "where", "");
  app.Int("count", "how many", "");
  app.Duration("wait", "how long", "1m30s");
  app.String("name", "who", "a \"b\"");
  const std::string text = app.HelpText("p", 80);
  EXPECT_NE(text.find("--log_path=LOG_PATH  "), std::string::npos) << text;
  EXPECT_NE(text.find("--count=COUNT  "), std::string::npos) << text;
  EXPECT_NE(text.find("--wait=1m30s  "), std::string::npos) << text;
  EXPECT_NE(text.find("--name=\"a \\\"b\\\"\"  "), std::string::npos) << text;
}

// columns is the COLUMNS value to set, with nullopt unsetting it; want is the width TerminalWidth
// must return.
struct ColumnsCase {
  std::optional<std::string> columns;
  int64_t want;
};

// COLUMNS wins when it is a whole decimal number with at most one sign, even 0 or -5. Anything
// else falls back to the terminal's 61: letters, an empty value, a leading space, "+-", or a
// number too large for int64.
TEST(TerminalWidthTest, ColumnsVariableThenTerminalThenEighty) {
  // 61 columns tell a fallback to the terminal apart from the default of 80.
  Pty pty(61);
  ASSERT_TRUE(pty.Ok());
  const std::vector<ColumnsCase> cases = {
      {"100", 100},       {"+100", 100},
      {"-5", -5},         {"0", 0},
      {"abc", 61},        {"", 61},
      {"12x", 61},        {" 100", 61},
      {"+-5", 61},        {"99999999999999999999", 61},
      {std::nullopt, 61},
  };
  for (const auto& c : cases) {
    cli_test::ScopedEnv env("COLUMNS", c.columns);
    EXPECT_EQ(cli::detail::TerminalWidth(pty.Fd()), c.want) << c.columns.value_or("(unset)");
  }
  cli_test::ScopedEnv env("COLUMNS", std::nullopt);
  // With COLUMNS unset, a descriptor that is invalid or is not a terminal gives the default of 80.
  EXPECT_EQ(cli::detail::TerminalWidth(-1), 80);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(cli::detail::TerminalWidth(p[1]), 80);  // not a terminal
  ::close(p[0]);
  ::close(p[1]);
}

// Each stream is measured by its own descriptor, -1 meaning none, so the help is wrapped for the
// stream it is written to.
TEST(TerminalWidthTest, HelpIsWrappedToTheTerminalItIsWrittenTo) {
  Pty pty(60);
  ASSERT_TRUE(pty.Ok());
  cli_test::ScopedEnv env("COLUMNS", std::nullopt);
  cli::App app;
  const app::OptionTable table(app);
  std::ostringstream out;
  std::ostringstream err;
  // --help writes to err, whose descriptor here is the 60-column pty, so its text matches width 60
  // and not 80.
  const auto r = app.Parse({"--help"}, "vantel", cli::Output{out, -1}, cli::Output{err, pty.Fd()});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(err.str(), app.HelpText("vantel", 60));
  EXPECT_NE(err.str(), app.HelpText("vantel", 80));

  std::ostringstream out2;
  std::ostringstream err2;
  // --help-long writes to out, so this time out gets the pty and the text is wrapped at 60.
  app.Parse({"--help-long"}, "vantel", cli::Output{out2, pty.Fd()}, cli::Output{err2, -1});
  EXPECT_EQ(out2.str(), app.HelpText("vantel", 60));
}

// The man page is not wrapped: the description is one line, and each visible option is a .TP entry
// with its flag in bold and every "-" written as "\-".
TEST(ManPageTest, ListsTheVisibleOptions) {
  cli::App app;
  const app::OptionTable table(app);
  const std::string want =
      ".TH \"vantel\" \"1\"\n"
      ".SH \"NAME\"\n"
      "vantel\n"
      ".SH \"SYNOPSIS\"\n"
      ".TP\n"
      "\\fBvantel [<flags>]\\fR\n"
      ".SH \"DESCRIPTION\"\n"
      "A Prometheus exporter for status pages. Engines, for /probe?engine=NAME: atlassian, statusio, incidentio, instatus, betterstack, cachet, sorry, statuspal, slack, googlecloud.\n"
      ".SH \"OPTIONS\"\n"
      ".TP\n"
      "\\fB\\-h, \\-\\-help\\fR\n"
      "Show context\\-sensitive help (also try \\-\\-help\\-long and "
      "\\-\\-help\\-man).\n"
      ".TP\n"
      "\\fB\\-s, \\-\\-scrape_uri=SCRAPE_URI\\fR\n"
      "Scrape URI\n"
      ".TP\n"
      "\\fB\\-\\-insecure\\fR\n"
      "Ignore server certificate if using https, Default: false.\n"
      ".TP\n"
      "\\fB\\-c, \\-\\-config=\"/etc/mirel\\-exporter/vantel.yaml\"\\fR\n"
      "Configuration file\n"
      ".TP\n"
      "\\fB\\-\\-rate_limit_interval=1s\\fR\n"
      "rate limit interval\n"
      ".TP\n"
      "\\fB\\-\\-rate_limit_size=100\\fR\n"
      "rate limit size\n"
      ".TP\n"
      "\\fB\\-\\-use_ratelimit\\fR\n"
      "use rate limit\n"
      ".TP\n"
      "\\fB\\-\\-probe.timeout\\-offset=500ms\\fR\n"
      "Taken off Prometheus's scrape timeout to give each collection's deadline.\n"
      ".TP\n"
      "\\fB\\-\\-probe.max\\-targets=1000\\fR\n"
      "Status pages whose series are kept; the least recently collected is forgotten beyond it. 0 for no bound.\n"
      ".TP\n"
      "\\fB\\-\\-probe.series\\-ttl=0s\\fR\n"
      "Forget a status page not collected within this long. 0 keeps it.\n"
      ".TP\n"
      "\\fB\\-\\-probe.isolated\\fR\n"
      "A /probe reply holds only the probed page's series; process metrics stay on the metrics path.\n"
      ".TP\n"
      "\\fB\\-\\-probe.idle\\-connection\\-timeout=90s\\fR\n"
      "How long a page's connection stays open, idle, for its next collection. 0 closes it with its collection.\n"
      ".TP\n"
      "\\fB\\-\\-probe.tls\\-ca\\-file=PROBE.TLS\\-CA\\-FILE\\fR\n"
      "Certificates (PEM) trusted for pages' TLS besides the system's roots, such as a private authority's.\n"
      ".TP\n"
      "\\fB\\-\\-web.max\\-requests=0\\fR\n"
      "Scrapes of /probe and the metrics path served at once; more get 503. 0 for no bound.\n"
      ".TP\n"
      "\\fB\\-\\-web.max\\-connections=512\\fR\n"
      "Scrapes of /probe and the metrics path in flight at once, running or queued; more get 503. 0 for no bound.\n"
      ".TP\n"
      "\\fB\\-\\-web.read\\-header\\-timeout=10s\\fR\n"
      "Time a client has to send a request's headers; 0 for no limit.\n"
      ".TP\n"
      "\\fB\\-\\-collect.incidents\\fR\n"
      "Read the pages' incidents and maintenances (on by default; \\-\\-no\\-collect.incidents turns it off).\n"
      ".TP\n"
      "\\fB\\-\\-statusio.api\\-url=\"https://api.status.io\"\\fR\n"
      "Where Status.io's public status API answers.\n";
  // Hidden options such as --help-long are left out here as in the help.
  EXPECT_EQ(app.ManPage("vantel"), want);
}

// A text line starting with "." gets "\&" in front so it is not read as a request. A backslash
// becomes "\e", a line feed inside help text becomes a space, and a quote in the title becomes
// "\(dq" inside the quoted argument.
TEST(ManPageTest, TextCannotBecomeTroffRequests) {
  cli::App app;
  app.Bool("dot", ".so /etc/passwd");
  app.Bool("back", "a\\fBb\nc");
  const std::string man = app.ManPage("we\"ird");
  EXPECT_NE(man.find(".TH \"we\\(dqird\" \"1\"\n"), std::string::npos) << man;
  EXPECT_NE(man.find("\n\\&.so /etc/passwd\n"), std::string::npos) << man;
  EXPECT_NE(man.find("\na\\efBb c\n"), std::string::npos) << man;
}

// The test is skipped when groff is not installed at that path. -ww turns on all warnings and
// stderr must stay empty; LC_ALL=C keeps the run independent of the user's locale.
TEST(ManPageTest, RendersWithoutWarnings) {
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff not here";
  cli::App app;
  const app::OptionTable table(app);
  cli_test::TempDir dir;
  const std::string page = dir.Write("vantel.1", app.ManPage("vantel"));
  const auto r = cli_test::RunProcess(
      {"groff", "-man", "-Tutf8", "-ww", "-P-cbou", page}, {"LC_ALL=C"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("rate limit interval"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OPTIONS"), std::string::npos) << r.out;
}

}  // namespace
