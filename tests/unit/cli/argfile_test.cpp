/*
 * Tests arguments files: a word "@path" is replaced by the file's lines, one word each, with lines
 * starting with "#" dropped and a carriage return removed before a line feed or at the end. The
 * fixture parses through an App carrying the program's option table and checks the option values,
 * the help printed or the single error line. The error cases cover a bare "@", a missing file, a
 * directory, lines and files over the limits, and a file that names itself. The last test calls
 * ReadArgumentsFile directly and checks how much of the byte budget each file uses.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/app.h"
#include "cli/tokenizer.h"
#include "test_support.h"
#include "app/options.h"
#include "expected_help.h"

namespace {

using Args = std::vector<std::string>;

struct Parsed {
  cli::ParseOutcome outcome;
  std::string out;
  std::string err;
};

class ArgFileTest : public ::testing::Test {
 protected:
  // Each call gets its own streams, so out and err hold only that parse's text. The program name
  // passed here is the one ErrorLine expects at the start of each error.
  Parsed Parse(const Args& args) {
    std::ostringstream out;
    std::ostringstream err;
    const auto o = app_.Parse(args, "vantel", out, err);
    return Parsed{o, out.str(), err.str()};
  }
  // Writes the file into the temporary directory and returns its path with the leading "@" that
  // asks for expansion.
  std::string At(const std::string& name, const std::string& content) {
    return "@" + dir_.Write(name, content);
  }
  static std::string ErrorLine(const std::string& text) {
    return "vantel: error: " + text + ", try --help\n";
  }

  // Pins COLUMNS so that help printed from inside a file wraps at 80 and matches ExpectedHelp80.
  // Members are built in declaration order, so the variable is set before app_ exists and restored
  // after it is gone.
  cli_test::ScopedEnv columns_{"COLUMNS", "80"};
  cli_test::TempDir dir_;
  cli::App app_;
  // Registers the program's options on app_, so it has to be declared after app_.
  app::OptionTable opts_{app_};
};

// "#--foo" is a comment line, not a flag, and the lines in between become -c, its value, and
// --insecure.
TEST_F(ArgFileTest, LinesBecomeWordsAndCommentsAreSkipped) {
  const Parsed r = Parse(
      {At("args", "# the config\n-c\n/tmp/x.yaml\n#--foo\n--insecure\n")});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, "/tmp/x.yaml");
  EXPECT_TRUE(opts_.Values().config.insecure);
}

// A line is one word even with spaces in it. The last line's carriage return is removed even
// though no line feed follows it.
TEST_F(ArgFileTest, CarriageReturnBeforeLineFeedIsRemoved) {
  const Parsed r =
      Parse({At("args", "-c\r\n/a b\r\n--scrape_uri\r\nhttp://x/\r")});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, "/a b");  // a line is one word, spaces and all
  EXPECT_EQ(opts_.Values().config.scrape_uri, "http://x/");
}

// An empty line is an empty word: after -c it is the value, and after a flag that takes none it is
// an unexpected argument. Only a "#" in the first column marks a comment, so a line starting with
// a space is a word.
TEST_F(ArgFileTest, EmptyLinesAreEmptyWords) {
  Parsed r = Parse({At("a", "-c\n\n")});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, "");
  r = Parse({At("b", "--insecure\n\n")});
  EXPECT_EQ(r.err, ErrorLine("unexpected "));
  r = Parse({At("c", " #not a comment\n")});
  EXPECT_EQ(r.err, ErrorLine("unexpected  #not a comment"));
}

// The file's words take the place of the "@" word, so -c gets the file's first line. A path
// attached to --config= or -c is the value itself and is never expanded.
TEST_F(ArgFileTest, WordsAroundTheFileKeepTheirOrder) {
  const std::string f = At("args", "/from/file\n");
  Parsed r = Parse({"-c", f, "--insecure"});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, "/from/file");
  r = Parse({"--config=" + f});  // attached with "=": taken as written
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, f);
  r = Parse({"-c" + f});  // attached to the short form: as written too
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, f);
}

// An empty file adds no words, so the next word becomes -c's value; with nothing after it, -c
// lacks its argument.
TEST_F(ArgFileTest, EmptyFileAddsNothing) {
  const std::string f = At("empty", "");
  Parsed r = Parse({"-c", f, "/next"});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_EQ(opts_.Values().config.path, "/next");
  r = Parse({"-c", f});
  EXPECT_EQ(r.err, ErrorLine("expected argument for flag '-c'"));
}

// A line that is itself an "@" word is expanded in turn. A "--" read from a file ends the options
// just as on the command line, so foo is a positional word, which this table rejects.
TEST_F(ArgFileTest, FilesNestAndEndOptionsLikeTheCommandLine) {
  const std::string inner = At("inner", "--use_ratelimit\n");
  Parsed r = Parse({At("outer", "--insecure\n" + inner + "\n")});
  ASSERT_TRUE(r.outcome.proceed) << r.err;
  EXPECT_TRUE(opts_.Values().config.insecure);
  EXPECT_TRUE(opts_.Values().rate_limit.enabled);
  r = Parse({At("dashes", "--\nfoo\n")});
  EXPECT_EQ(r.err, ErrorLine("unexpected foo"));
}

// --help-long is left out of the help listing but still prints the full help, on out with status
// 0, when read from a file.
TEST_F(ArgFileTest, HiddenOptionInAFileActs) {
  const Parsed r = Parse({At("args", "--help-long\n")});
  EXPECT_EQ(r.outcome.exit_status, 0);
  EXPECT_EQ(r.out, cli_test::ExpectedHelp80("vantel"));
}

// Each case must end with status 1, one error line and nothing on out. The system's messages for
// ENOENT and EISDIR are taken from std::error_code, so the test does not depend on their wording.
// /dev/zero never yields a line feed, so its first line goes over the limit. "@" standing where
// -c's value goes is still expanded, and its failure is reported as it is.
TEST_F(ArgFileTest, ProblemsAreReported) {
  const std::string missing = dir_.Path() + "/missing";
  const std::string long_line(cli::detail::kMaxArgFileLine + 1, 'x');
  const std::string too_long = dir_.Write("long", "-s\n" + long_line + "\n");
  const std::string too_long_last = dir_.Write("long2", long_line);
  struct Case {
    Args args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@" + missing},
       "failed to open arguments file \"" + missing +
           "\": " + std::error_code(ENOENT, std::generic_category()).message()},
      {{"@" + dir_.Path()},
       "failed to read arguments from \"" + dir_.Path() +
           "\": " + std::error_code(EISDIR, std::generic_category()).message()},
      {{"@" + too_long}, "failed to read arguments from \"" + too_long + "\": line too long"},
      {{"@" + too_long_last},
       "failed to read arguments from \"" + too_long_last + "\": line too long"},
      {{"@/dev/zero"}, "failed to read arguments from \"/dev/zero\": line too long"},
      // A problem in the place of a value is reported as itself.
      {{"-c", "@" + missing},
       "failed to open arguments file \"" + missing +
           "\": " + std::error_code(ENOENT, std::generic_category()).message()},
      {{At("nested", "@\n")}, "expected @ file to expand arguments from"},
  };
  for (const auto& c : cases) {
    const Parsed r = Parse(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.outcome.exit_status, 1);
    EXPECT_EQ(r.err, ErrorLine(c.text));
    EXPECT_EQ(r.out, "");
  }
}

// A failing file after --help-long does not stop the help: the text is printed and the status is
// 0.
TEST_F(ArgFileTest, ProblemAfterAHiddenOptionLetsItAct) {
  const Parsed r = Parse({"--help-long", "@" + dir_.Path() + "/missing"});
  EXPECT_EQ(r.outcome.exit_status, 0);
  EXPECT_EQ(r.out, cli_test::ExpectedHelp80("vantel"));
}

// A line of exactly kMaxArgFileLine bytes is accepted, whether it ends in a line feed, in CRLF
// (the carriage return not counted) or at the end of the file. One byte more fails in
// ProblemsAreReported.
TEST_F(ArgFileTest, LinesUpTo64KiBAreRead) {
  const std::string line(cli::detail::kMaxArgFileLine, 'y');
  Parsed r = Parse({At("lf", "-s\n" + line + "\n")});
  ASSERT_TRUE(r.outcome.proceed) << r.err.substr(0, 200);
  EXPECT_EQ(opts_.Values().config.scrape_uri, line);
  r = Parse({At("crlf", "-s\r\n" + line + "\r\n")});
  ASSERT_TRUE(r.outcome.proceed) << r.err.substr(0, 200);
  EXPECT_EQ(opts_.Values().config.scrape_uri, line);
  r = Parse({At("eof", "-s\n" + line)});
  ASSERT_TRUE(r.outcome.proceed) << r.err.substr(0, 200);
  EXPECT_EQ(opts_.Values().config.scrape_uri, line);
}

// The file names itself, so expansion would repeat without end; it stops with the error about too
// many arguments files.
TEST_F(ArgFileTest, FileThatNamesItselfEndsWithAnError) {
  const std::string self = dir_.Path() + "/self";
  dir_.Write("self", "@" + self + "\n");
  const Parsed r = Parse({"@" + self});
  EXPECT_EQ(r.outcome.exit_status, 1);
  EXPECT_EQ(r.err, ErrorLine("failed to read arguments from \"" + self +
                             "\": too many arguments files"));
}

TEST_F(ArgFileTest, HugeFilesAreRefused) {
  // Comment lines only, so nothing but the size can fail.
  std::string content;
  // Each line is 1024 bytes with its line feed. The loop stops as soon as the content is over
  // kMaxArgFileBytes, so only the total size can be refused.
  const std::string line = "#" + std::string(1023, 'z') + "\n";
  while (content.size() <= cli::detail::kMaxArgFileBytes) content += line;
  const std::string f = At("huge", content);
  const Parsed r = Parse({f});
  // f.substr(1) drops the "@": errors name the path alone.
  EXPECT_EQ(r.err, ErrorLine("failed to read arguments from \"" + f.substr(1) +
                             "\": arguments files too large"));
}

// Drives the file reader alone: one word per line, "#" lines skipped, a carriage return removed
// only right before a line feed or at the end of the file, and NUL bytes kept inside words.
TEST(ReadArgumentsFileTest, SplitsLines) {
  cli_test::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return before the line feed
      {"a\r\r\n", {"a\r"}},
      {"\r", {""}},
      {"\n\n", {"", ""}},
      {"#x\n#\nb\n", {"b"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    const std::string p = dir.Write("f", c.content);
    size_t budget = 1 << 20;
    const auto r = cli::detail::ReadArgumentsFile(p, budget);
    ASSERT_TRUE(r.Ok()) << r.Error().Text();
    EXPECT_EQ(*r, c.want) << ::testing::PrintToString(c.content);
    // The budget drops by the whole file size, comment lines and line ends included: "a\r\nb\r\n"
    // costs 6 bytes though its words hold 2.
    EXPECT_EQ(budget, (1u << 20) - c.content.size());
  }
}

}  // namespace
