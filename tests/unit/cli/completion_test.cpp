/*
 * Tests shell completion in three layers: App::CompletionCandidates, which the generated scripts
 * call back into; the bash script written by the demo binary, sourced and run in a real bash; and
 * the zsh script and its handling of odd program names. In the cases here, candidates are either
 * every visible long option or nothing, and the shell keeps those that match the typed prefix. The
 * expected lists come from kOptionLines, so this test follows any change to the option table.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "test_support.h"
#include "app/options.h"
#include "expected_help.h"

namespace {

using Words = std::vector<std::string>;

// Splits kOptionLines at each line feed. The last line has none, so find returns npos, the whole
// rest is taken and the view becomes empty, which ends the loop.
const Words kAllOptions = [] {
  Words all;
  std::string_view lines = cli_test::kOptionLines;
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    all.emplace_back(lines.substr(0, nl));
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
  return all;
}();

struct CandidateCase {
  Words words;
  Words want;
};

TEST(CompletionTest, CandidatesForTheTypedWords) {
  cli::App app;
  const app::OptionTable table(app);
  const std::vector<CandidateCase> cases = {
      {{}, {}},
      {{""}, {}},
      {{"-"}, {}},
      {{"-c"}, {}},
      {{"x"}, {}},
      {{"--"}, kAllOptions},
      {{"--con"}, kAllOptions},  // the shell keeps those that fit
      {{"--nope", ""}, kAllOptions},
      {{"--insecure", "--"}, kAllOptions},
      {{"-c", "/x", "--s"}, kAllOptions},
      {{"--config"}, {}},
      {{"--config", ""}, {}},
      {{"--config", "/et"}, {}},
      {{"--insecure", ""}, {}},
      {{"--help-long"}, {}},  // hidden, but still an option's name
      {{"--insecure", "x", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.CompletionCandidates(c.words), c.want)
        << ::testing::PrintToString(c.words);
  }
}

// Sources the program's bash completion script in a fresh non-interactive
// bash, calls its completion function for the given words (the last one is
// being completed) and returns the candidates it produced, one per line.
std::string BashComplete(const std::string& script, const Words& typed) {
  // $DEMO is left for bash to expand from the environment given below, so word 0 is the demo
  // binary. COMP_CWORD is the number of typed words, which is the index of the last one because
  // word 0 is the program.
  std::string words = "COMP_WORDS=(\"$DEMO\"";
  for (const auto& w : typed) words += " " + cli_test::ShellQuote(w);
  words += ")";
  const std::string cmd = "source " + cli_test::ShellQuote(script) +
                          " || exit 9\n" + words +
                          "\n"
                          "COMP_CWORD=" +
                          std::to_string(typed.size()) +
                          "\n"
                          "_cli_demo_bash_autocomplete\n"
                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // --norc and --noprofile keep the user's startup files from adding completions or output.
  const auto r =
      cli_test::RunProcess({"bash", "--norc", "--noprofile", "-c", cmd},
                           {std::string("DEMO=") + CLI_DEMO_PATH});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// The script is generated by running the program, so this covers the script text and the candidate
// logic behind it together.
TEST(CompletionScriptTest, BashScriptCompletesFromTheProgram) {
  const auto gen =
      cli_test::RunProcess({CLI_DEMO_PATH, "--completion-script-bash"});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;
  cli_test::TempDir dir;
  const std::string script = dir.Write("cli_demo.bash", gen.out);

  struct Case {
    Words typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--"}, std::string(cli_test::kOptionLines) + "\n"},
      {{"--rate"}, "--rate_limit_interval\n--rate_limit_size\n"},
      {{"--con"}, "--config\n"},
      {{"--insecure", "--u"}, "--use_ratelimit\n"},
      {{"-c", "/x", "--s"}, "--scrape_uri\n--statusio.api-url\n"},
      {{"--zzz"}, "\n"},  // nothing fits: COMPREPLY is empty
      {{""}, "\n"},       // no option started: the shell's own completion
      {{"--config", ""}, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BashComplete(script, c.typed), c.want)
        << ::testing::PrintToString(c.typed);
  }

  // complete -p prints how cli_demo is registered. With -o default, bash falls back to its own
  // completion when the function leaves COMPREPLY empty, which is why an empty word gets nothing
  // from the program.
  const auto reg = cli_test::RunProcess(
      {"bash", "--norc", "--noprofile", "-c",
       "source " + cli_test::ShellQuote(script) + " && complete -p cli_demo"});
  EXPECT_EQ(reg.exit_status, 0) << reg.err;
  EXPECT_EQ(reg.out,
            "complete -o default -F _cli_demo_bash_autocomplete cli_demo\n");
}

// The script must load bashcompinit before it defines the bash-style function. The zsh text must
// also contain the bash script's body, without its first and last characters.
TEST(CompletionScriptTest, ZshScriptLoadsBashCompatibilityFirst) {
  cli::App app;
  const app::OptionTable table(app);
  const std::string zsh = app.ZshCompletionScript("vantel");
  const std::string bash = app.BashCompletionScript("vantel");
  EXPECT_EQ(zsh.rfind("#compdef vantel\n", 0), 0u) << zsh;
  const size_t compat = zsh.find("autoload -U bashcompinit && bashcompinit\n");
  const size_t function = zsh.find("_vantel_bash_autocomplete() {");
  ASSERT_NE(compat, std::string::npos);
  ASSERT_NE(function, std::string::npos);
  EXPECT_LT(compat, function);
  // The completion function itself is the bash one.
  EXPECT_NE(zsh.find(bash.substr(1, bash.size() - 2)), std::string::npos);
}

// In the function name, the space, quote and semicolon of the program name each become "_". In the
// complete line the name is single-quoted, with each quote written as '\'', so no character of the
// name acts as shell syntax.
TEST(CompletionScriptTest, OddProgramNamesStayInertInTheScript) {
  cli::App app;
  const std::string script = app.BashCompletionScript("my prog';x");
  EXPECT_NE(script.find("_my_prog__x_bash_autocomplete() {"), std::string::npos)
      << script;
  EXPECT_NE(script.find(" 'my prog'\\'';x'\n"), std::string::npos) << script;
}

}  // namespace
