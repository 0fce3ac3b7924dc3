// The parser as a program sees it: exit statuses and the standard streams of
// a real process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "app/options.h"
#include "expected_help.h"

namespace {

// cli_demo prints each value as name=value, booleans as 0 or 1 and the interval in nanoseconds:
// the one second default is 1000000000 and "1m" becomes 60000000000.
const std::string kDefaults =
    "scrape_uri=\n"
    "insecure=0\n"
    "config=/etc/mirel-exporter/vantel.yaml\n"
    "rate_limit_interval=1000000000\n"
    "rate_limit_size=100\n"
    "use_ratelimit=0\n";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Runs the built cli_demo with COLUMNS=80 and checks the real exit status and both streams for
// each case.
TEST(ProgramTest, ExitStatusAndStreams) {
  const std::string help = cli_test::ExpectedHelp80("cli_demo");
  const std::vector<Case> cases = {
      {{}, 0, kDefaults, ""},
      {{"-c", "/tmp/x.yaml", "--use_ratelimit", "--rate_limit_size=2.9",
        "--rate_limit_interval=1m", "-shttp://h/"},
       0,
       "scrape_uri=http://h/\n"
       "insecure=0\n"
       "config=/tmp/x.yaml\n"
       "rate_limit_interval=60000000000\n"
       "rate_limit_size=2\n"
       "use_ratelimit=1\n",
       ""},
      {{"--help"}, 0, "", help},
      {{"-h", "--rate_limit_size=abc"}, 0, "", help},
      {{"--help-long"}, 0, help, ""},
      {{"--foo"},
       1,
       "",
       "cli_demo: error: unknown long flag '--foo', try --help\n"},
      {{"-c", "a", "-c", "b"},
       1,
       "",
       "cli_demo: error: flag 'config' cannot be repeated, try --help\n"},
      {{"--completion-bash", "--rate"},
       0,
       cli_test::kOptionLines,
       ""},
  };
  for (const auto& c : cases) {
    // argv[0] is the binary path, so error lines and help name the program "cli_demo".
    std::vector<std::string> argv = {CLI_DEMO_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = cli_test::RunProcess(argv, {"COLUMNS=80"});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProgramTest, ManPageNamesTheProgram) {
  const auto r = cli_test::RunProcess({CLI_DEMO_PATH, "--help-man"});
  EXPECT_EQ(r.exit_status, 0);
  // rfind with position 0 checks only that the output begins with the man page title line.
  EXPECT_EQ(r.out.rfind(".TH \"cli_demo\" \"1\"\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(ProgramTest, HelpWithoutColumnsOrTerminalIsEightyWide) {
  // The third argument removes COLUMNS, and output goes to pipes rather than a terminal, so help
  // must still match the 80-column text.
  const auto r =
      cli_test::RunProcess({CLI_DEMO_PATH, "--help"}, {}, {"COLUMNS"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, cli_test::ExpectedHelp80("cli_demo"));
}

}  // namespace
