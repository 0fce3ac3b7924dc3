#pragma once

// The command-line option parser.
//
// Options are declared once, in the order in which the help text lists them;
// each declaration returns a shared handle whose value holds the default
// until a successful parse writes the final value.
//
//   cli::App parser;
//   auto uri = parser.String("scrape_uri", "Scrape URI", "", 's');
//   parser.ParseOrExit(argc, argv);
//   if (!uri->empty()) { ... }
//
// Parse() never exits and writes to the streams it is given, so it can be
// tested; ParseOrExit() is the one for main().

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace cli {

struct ParseOutcome {
  // True when the program should go on with the parsed values.
  bool proceed = false;
  // Exit status to end the process with when `proceed` is false.
  int exit_status = 0;
};

// A stream the parser writes to, with the file descriptor behind it when
// there is one; the help text is wrapped to that terminal's width.
struct Output {
  std::ostream& stream;
  int fd = -1;
};

namespace detail {

enum class ValueKind { kBool, kString, kDuration, kInt };

enum class HiddenAction {
  kNone,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
};

using Value =
    std::variant<bool, std::string, std::chrono::nanoseconds, int64_t>;
using Target = std::variant<std::shared_ptr<bool>, std::shared_ptr<std::string>,
                            std::shared_ptr<std::chrono::nanoseconds>,
                            std::shared_ptr<int64_t>>;

struct Option {
  std::string name;
  std::string help;
  // The default as written at registration; empty means none.
  std::string default_text;
  char short_form = 0;
  bool hidden = false;
  HiddenAction action = HiddenAction::kNone;
  ValueKind kind = ValueKind::kBool;
  Value default_value;
  Target target;
  // Whether the last parse found it on the command line.
  bool given = false;

  bool TakesValue() const { return kind != ValueKind::kBool; }
};

// Reads an option value of `kind` from its text.
utils::Result<Value> ParseValue(ValueKind kind, std::string_view text);

// The integer kind: a decimal floating-point number truncated toward zero.
utils::Result<int64_t> ParseTruncatedInt(std::string_view text);

// Width to wrap help for a stream: COLUMNS when it holds an integer, else the
// column count of the terminal on `fd`, else 80.
int64_t TerminalWidth(int fd);

// The last element of a path, as the program's name is shown.
std::string BaseName(std::string_view path);

}  // namespace detail

class App {
 public:
  // A parser with --help and the hidden help, manual and completion options.
  App();

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A switch: false unless given; --no-<name> sets it false.
  std::shared_ptr<bool> Bool(std::string name, std::string help,
                             char short_form = 0);
  // A switch that is on unless --no-<name> is given.
  std::shared_ptr<bool> Bool(std::string name, std::string help, bool default_value,
                             char short_form);
  // A text option; an empty default shows the upper-case name as the
  // placeholder in the help text.
  std::shared_ptr<std::string> String(std::string name, std::string help,
                                      std::string default_text = "",
                                      char short_form = 0);
  // A duration option ("1s", "2h45m"); the default is given as text.
  std::shared_ptr<std::chrono::nanoseconds> Duration(std::string name,
                                                     std::string help,
                                                     std::string default_text,
                                                     char short_form = 0);
  // An integer option, read as a decimal floating-point number truncated
  // toward zero; the default is given as text.
  std::shared_ptr<int64_t> Int(std::string name, std::string help,
                               std::string default_text, char short_form = 0);

  // A paragraph the help prints between the usage line and the flags.
  void SetDescription(std::string text) { description_ = std::move(text); }

  // Gives an already registered option its short form.
  void SetShort(std::string_view name, char short_form);

  // Whether the last successful parse found the option on the command line
  // (a default is then not the user's choice, and a file may override it).
  bool Given(std::string_view name) const;

  // Parses the words after the program's path. Writes help, hidden option
  // output and errors to the given streams and says whether to go on.
  ParseOutcome Parse(const std::vector<std::string>& args,
                     std::string_view program_path, std::ostream& out,
                     std::ostream& err);
  ParseOutcome Parse(const std::vector<std::string>& args,
                     std::string_view program_path, Output out, Output err);

  // Parses the process's own command line; ends the process on help, hidden
  // options and errors.
  void ParseOrExit(int argc, char** argv);

  // The texts that help and the hidden options print.
  std::string HelpText(std::string_view program_name, int64_t width) const;
  std::string ManPage(std::string_view program_name) const;
  std::string BashCompletionScript(std::string_view program_name) const;
  std::string ZshCompletionScript(std::string_view program_name) const;
  // Candidates for completing the last of `words` (the words typed after the
  // program's name).
  std::vector<std::string> CompletionCandidates(
      const std::vector<std::string>& words) const;

 private:
  detail::Option* Add(std::string name, std::string help, std::string default_text, char short_form,
                      detail::ValueKind kind, detail::Target target);
  detail::Option* FindLong(std::string_view name);
  detail::Option* FindShort(std::string_view short_name);
  void SetInitError(std::string text);

  std::vector<std::unique_ptr<detail::Option>> options_;
  std::string description_;
  detail::Option* help_ = nullptr;
  // A registration mistake, reported by the first parse.
  std::optional<std::string> init_error_;
};

}  // namespace cli
