/*
 * Parses command-line options declared at run time into shared, typed handles. Bool, String,
 * Duration and Int append Option records in declaration order and parse non-empty duration and
 * integer defaults. A registration mistake is recorded rather than raised, and the first Parse
 * reports it. Parse tokenises the words and matches each flag by long name, no- prefix or short
 * form; a hidden help or completion option can end the run with its output. Repeats and bad values
 * are rejected before any handle is written, so handles and given flags change only on a fully
 * valid command line.
 */
#include "cli/app.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <utility>

#include "cli/tokenizer.h"
#include "utils/ascii.h"
#include "utils/duration.h"
#include "utils/format.h"

namespace cli {
namespace detail {
namespace {

// The "C" numeric locale, so that a locale set by the program can never
// change what a number on the command line means.
locale_t CLocale() {
  // The static holder creates the locale once, on first use, and frees it at exit. If newlocale
  // fails, the null handle is returned and ParseTruncatedInt falls back to plain strtod.
  struct Holder {
    locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ~Holder() {
      if (loc != static_cast<locale_t>(0)) ::freelocale(loc);
    }
  };
  static Holder holder;
  return holder.loc;
}

// Decimal floating-point syntax: an optional sign, digits with an optional
// fraction (at least one digit in all), an optional exponent.
bool IsDecimalFloat(std::string_view s) {
  // Only digits count, so "0x10", "inf" and "nan" fail here, even though strtod alone would accept
  // them.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && utils::IsAsciiDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && utils::IsAsciiDigit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "-" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && utils::IsAsciiDigit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Any trailing character, such as a space or a unit like "10s", fails the whole text.
  return i == s.size();
}

bool ValidName(std::string_view name) {
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    if (c == '=' || utils::IsAsciiSpace(c) || std::iscntrl(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Accepts printable ASCII from '!' to '~', leaving out the three characters listed.
bool ValidShort(char c) {
  return c > ' ' && c < 0x7f && c != '-' && c != '=' && c != '@';
}

}  // namespace

// "2.9" gives 2, "-2.9" gives -2, "1e3" gives 1000, and "1e-400" underflows to 0 without error.
utils::Result<int64_t> ParseTruncatedInt(std::string_view text) {
  const std::string s(text);
  if (!IsDecimalFloat(s)) {
    return utils::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  // errno is cleared so that an ERANGE left by an earlier call is not read as this one's.
  errno = 0;
  char* end = nullptr;
  const locale_t c_locale = CLocale();
  const double v = c_locale != static_cast<locale_t>(0)
                       ? ::strtod_l(s.c_str(), &end, c_locale)
                       : std::strtod(s.c_str(), &end);
  // ERANGE counts only with an infinite result, so an underflow such as "1e-400" is not an error.
  const bool overflow = errno == ERANGE && std::isinf(v);
  // Below 2^63 and from -2^63 on: the range that truncates into an int64.
  constexpr double kLimit = 9223372036854775808.0;
  // "9223372036854775807" becomes the double 2^63 and is rejected. "-9223372036854775808" is
  // exactly -2^63 and is kept, because only v < -kLimit fails.
  if (overflow || end != s.c_str() + s.size() || !std::isfinite(v) ||
      v >= kLimit || v < -kLimit) {
    return utils::Errorf("strconv.ParseFloat: parsing %q: value out of range",
                         s);
  }
  return static_cast<int64_t>(v);  // truncates toward zero
}

// Booleans must be exactly "true" or "false", so "True" and "1" fail. Text is taken as written,
// empty included.
utils::Result<Value> ParseValue(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::kBool:
      if (text == "true") return Value(true);
      if (text == "false") return Value(false);
      return utils::Errorf("strconv.ParseBool: parsing %q: invalid syntax",
                           text);
    case ValueKind::kString:
      return Value(std::string(text));
    case ValueKind::kDuration: {
      auto d = utils::ParseDuration(text);
      // The duration parser's error is passed on unchanged.
      if (!d.Ok()) return d.Error();
      return Value(*d);
    }
    case ValueKind::kInt: {
      auto i = ParseTruncatedInt(text);
      if (!i.Ok()) return i.Error();
      return Value(*i);
    }
  }
  return utils::Error("unknown value kind");
}

}  // namespace detail

using detail::HiddenAction;
using detail::Option;
using detail::Token;
using detail::ValueKind;

// --help is registered first, so it heads the option list. help_ keeps its record so Parse can
// recognise it.
App::App() {
  Bool("help",
       "Show context-sensitive help (also try --help-long and --help-man).");
  help_ = FindLong("help");
  struct HiddenOption {
    const char* name;
    const char* help;
    HiddenAction action;
  };
  static constexpr HiddenOption kHidden[] = {
      {"help-long", "Generate long help.", HiddenAction::kHelpLong},
      {"help-man", "Generate a man page.", HiddenAction::kHelpMan},
      {"completion-bash", "Output possible completions for the given args.",
       HiddenAction::kCompletionBash},
      {"completion-script-bash", "Generate completion script for bash.",
       HiddenAction::kCompletionScriptBash},
      {"completion-script-zsh", "Generate completion script for ZSH.",
       HiddenAction::kCompletionScriptZsh},
  };
  // Add appends an option even when it records an error, so FindLong finds each hidden switch
  // here. Being Bool, these switches take no value.
  for (const auto& h : kHidden) {
    Bool(h.name, h.help);
    Option* o = FindLong(h.name);
    o->hidden = true;
    o->action = h.action;
  }
}

// Mistakes are recorded, not raised. The option is still appended and its handle still filled, so
// declaring code carries on and the first Parse fails.
Option* App::Add(std::string name, std::string help, std::string default_text, char short_form,
                 ValueKind kind, detail::Target target) {
  if (!detail::ValidName(name)) {
    SetInitError(utils::Sprintf("invalid flag name %q", name));
  } else if (FindLong(name) != nullptr) {
    SetInitError(utils::Sprintf("duplicate long flag --%s", name));
  }
  auto opt = std::make_unique<Option>();
  opt->name = std::move(name);
  opt->help = std::move(help);
  opt->default_text = std::move(default_text);
  opt->kind = kind;
  opt->target = std::move(target);
  // The starting values are false, the default text, zero and zero. An empty duration or integer
  // default therefore means 0.
  switch (kind) {
    case ValueKind::kBool:
      opt->default_value = false;
      break;
    case ValueKind::kString:
      opt->default_value = opt->default_text;
      break;
    case ValueKind::kDuration:
      opt->default_value = std::chrono::nanoseconds(0);
      break;
    case ValueKind::kInt:
      opt->default_value = int64_t{0};
      break;
  }
  // Only non-empty duration and integer defaults are read, for example "500ms" to 500ms or "1000"
  // to 1000. A bad one such as "x" records an error and keeps zero.
  if (kind != ValueKind::kBool && kind != ValueKind::kString &&
      !opt->default_text.empty()) {
    auto v = detail::ParseValue(kind, opt->default_text);
    if (v.Ok()) {
      opt->default_value = std::move(*v);
    } else {
      SetInitError(
          utils::Sprintf("invalid default for flag '%s': %s", opt->name, v.Error().Text()));
    }
  }
  // The handle shows the default until a parse succeeds.
  std::visit(
      [&](auto& ptr) {
        using T = typename std::decay_t<decltype(ptr)>::element_type;
        *ptr = std::get<T>(opt->default_value);
      },
      opt->target);
  // options_ holds unique_ptrs, so the returned pointer and help_ stay valid as the vector grows.
  options_.push_back(std::move(opt));
  Option* added = options_.back().get();
  // The short form is set after appending because SetShort finds the option by name.
  if (short_form != 0) SetShort(added->name, short_form);
  return added;
}

std::shared_ptr<bool> App::Bool(std::string name, std::string help,
                                char short_form) {
  auto v = std::make_shared<bool>(false);
  Add(std::move(name), std::move(help), "", short_form, ValueKind::kBool, v);
  return v;
}

// Add has set the default to false, so both the record and the handle are overwritten. A parse
// without the flag writes this default back.
std::shared_ptr<bool> App::Bool(std::string name, std::string help, bool default_value,
                                char short_form) {
  auto v = std::make_shared<bool>(default_value);
  Option* added = Add(std::move(name), std::move(help), "", short_form, ValueKind::kBool, v);
  added->default_value = default_value;
  *v = default_value;
  return v;
}

std::shared_ptr<std::string> App::String(std::string name, std::string help,
                                         std::string default_text,
                                         char short_form) {
  auto v = std::make_shared<std::string>();
  Add(std::move(name), std::move(help), std::move(default_text), short_form, ValueKind::kString, v);
  return v;
}

std::shared_ptr<std::chrono::nanoseconds> App::Duration(
    std::string name, std::string help, std::string default_text,
    char short_form) {
  auto v = std::make_shared<std::chrono::nanoseconds>(0);
  Add(std::move(name), std::move(help), std::move(default_text), short_form, ValueKind::kDuration,
      v);
  return v;
}

std::shared_ptr<int64_t> App::Int(std::string name, std::string help,
                                  std::string default_text, char short_form) {
  auto v = std::make_shared<int64_t>(0);
  Add(std::move(name), std::move(help), std::move(default_text), short_form, ValueKind::kInt, v);
  return v;
}

// Giving the same character again to the same option is allowed. Giving an option a new character
// frees its old one.
void App::SetShort(std::string_view name, char short_form) {
  Option* opt = FindLong(name);
  if (opt == nullptr) {
    SetInitError(utils::Sprintf("no flag --%s to give a short form", name));
    return;
  }
  if (!detail::ValidShort(short_form)) {
    SetInitError(utils::Sprintf("invalid short flag for --%s", name));
    return;
  }
  Option* other = FindShort(std::string_view(&short_form, 1));
  if (other != nullptr && other != opt) {
    SetInitError(utils::Sprintf("duplicate short flag -%s", std::string(1, short_form)));
    return;
  }
  opt->short_form = short_form;
}

Option* App::FindLong(std::string_view name) {
  for (auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

Option* App::FindShort(std::string_view short_name) {
  // Only one-character names match, and options without a short form (0) never do.
  if (short_name.size() != 1) return nullptr;
  for (auto& o : options_) {
    if (o->short_form != 0 && o->short_form == short_name[0]) return o.get();
  }
  return nullptr;
}

void App::SetInitError(std::string text) {
  // Only the first mistake is kept; later ones are dropped.
  if (!init_error_) init_error_ = std::move(text);
}

ParseOutcome App::Parse(const std::vector<std::string>& args,
                        std::string_view program_path, std::ostream& out,
                        std::ostream& err) {
  return Parse(args, program_path, Output{out}, Output{err});
}

ParseOutcome App::Parse(const std::vector<std::string>& args,
                        std::string_view program_path, Output out, Output err) {
  const std::string prog = detail::BaseName(program_path);
  // An error prints "PROG: error: TEXT, try --help" to err and exits with 1. finish writes output
  // and exits with 0.
  auto fail = [&](const std::string& text) {
    err.stream << prog << ": error: " << text << ", try --help\n";
    err.stream.flush();
    return ParseOutcome{false, 1};
  };
  auto finish = [](Output& o, const std::string& text) {
    o.stream << text;
    o.stream.flush();
    return ParseOutcome{false, 0};
  };
  // A registration mistake blocks every parse, even --help.
  if (init_error_) return fail(*init_error_);

  struct Element {
    Option* opt;
    std::string value;
  };
  struct HiddenRead {
    HiddenAction action;
    size_t origin;
  };
  std::vector<Element> elements;
  std::vector<HiddenRead> hidden;
  std::optional<std::string> error;
  bool help = false;

  // Tells the tokenizer, for a short flag, whether it takes a value.
  detail::Tokenizer tok(args, [this](std::string_view s) {
    const Option* o = FindShort(s);
    return o != nullptr && o->TakesValue();
  });

  // Reads words up to the end or the first tokenising or matching error.
  for (;;) {
    Token t = tok.Next();
    if (t.kind == Token::Kind::kEnd) break;
    if (t.kind == Token::Kind::kError) {
      error = t.value;
      break;
    }
    // No positional arguments are accepted, so any bare word is an error.
    if (t.kind == Token::Kind::kArg) {
      error = "unexpected " + t.value;
      break;
    }
    const bool is_long = t.kind == Token::Kind::kLong;
    const std::string written = (is_long ? "--" : "-") + t.value;
    Option* opt = nullptr;
    bool negated = false;
    if (is_long) {
      opt = FindLong(t.value);
      // An exact name is looked up first, so "--no-insecure" reaches insecure. "--no-scrape_uri"
      // is rejected as unknown because scrape_uri takes a value.
      if (opt == nullptr && t.value.starts_with("no-")) {
        opt = FindLong(std::string_view(t.value).substr(3));
        negated = true;
      }
      if (opt == nullptr || (negated && opt->TakesValue())) {
        error = utils::Sprintf("unknown long flag '%s'", written);
        break;
      }
    } else {
      opt = FindShort(t.value);
      if (opt == nullptr) {
        error = utils::Sprintf("unknown short flag '%s'", written);
        break;
      }
    }
    std::string value;
    if (!opt->TakesValue()) {
      value = negated ? "false" : "true";
    } else {
      // The next token must be a plain argument; reaching the end or another flag instead is an
      // error.
      Token v = tok.Next();
      if (v.kind == Token::Kind::kError) {
        error = v.value;
        break;
      }
      if (v.kind != Token::Kind::kArg) {
        error = utils::Sprintf("expected argument for flag '%s'", written);
        break;
      }
      value = std::move(v.value);
    }
    // Values stay as text here and are parsed only after reading, so a later hidden option still
    // acts even when an earlier value is bad.
    elements.push_back(Element{opt, value});
    if (opt == help_ && !negated) help = true;
    if (opt->action != HiddenAction::kNone && !negated) {
      hidden.push_back(HiddenRead{opt->action, t.origin});
      // Completion wins over everything that could follow, and the words
      // after it are only what is being completed: read no further.
      if (opt->action == HiddenAction::kCompletionBash) break;
    }
  }

  // Hidden actions come before errors and help. "--help-man --bogus" prints the man page and exits
  // with 0, but a hidden option after an error is never read.
  if (!hidden.empty()) {
    // The first hidden option wins unless completion-bash appears. For example, "--help-man
    // --help-long" prints the man page.
    const HiddenRead* act = &hidden.front();
    for (const auto& h : hidden) {
      if (h.action == HiddenAction::kCompletionBash) act = &h;
    }
    switch (act->action) {
      case HiddenAction::kCompletionBash: {
        // Takes the words after the completion flag; with "--completion-bash --ins" the words are
        // ["--ins"]. The min keeps the start inside args.
        const auto from = std::min(args.size(), act->origin + 1);
        std::vector<std::string> words(args.begin() + static_cast<long>(from),
                                       args.end());
        std::string text;
        for (const auto& c : CompletionCandidates(words)) {
          if (!text.empty()) text += '\n';
          text += c;
        }
        return finish(out, text);
      }
      case HiddenAction::kHelpLong:
        return finish(out, HelpText(prog, detail::TerminalWidth(out.fd)));
      case HiddenAction::kHelpMan:
        return finish(out, ManPage(prog));
      case HiddenAction::kCompletionScriptBash:
        return finish(out, BashCompletionScript(prog));
      case HiddenAction::kCompletionScriptZsh:
        return finish(out, ZshCompletionScript(prog));
      case HiddenAction::kNone:
        break;
    }
  }
  // An error outranks help, so "--help --bogus" reports the error.
  if (error) return fail(*error);
  // Help goes to the error stream and exits with 0; "--no-help" does not ask for it.
  if (help) return finish(err, HelpText(prog, detail::TerminalWidth(err.fd)));

  std::vector<std::pair<Option*, detail::Value>> given;
  std::set<const Option*> seen;
  for (const auto& e : elements) {
    // Long and short forms share one record, so "-s a --scrape_uri b" and "--insecure
    // --no-insecure" both fail as repeats.
    if (!seen.insert(e.opt).second) {
      return fail(utils::Sprintf("flag '%s' cannot be repeated", e.opt->name));
    }
    auto v = detail::ParseValue(e.opt->kind, e.value);
    // The first bad value fails the parse before any handle is written.
    if (!v.Ok()) return fail(v.Error().Text());
    given.emplace_back(e.opt, std::move(*v));
  }

  // Only a complete, valid command line changes the values.
  for (auto& o : options_) {
    // Every option is reset to its default and marked not given, so nothing from an earlier parse
    // lingers.
    const detail::Value* v = &o->default_value;
    o->given = false;
    for (const auto& g : given) {
      if (g.first == o.get()) {
        v = &g.second;
        o->given = true;
      }
    }
    // Each target's type matches its option's value kind from registration on, so std::get finds
    // the alternative.
    std::visit(
        [v](auto& ptr) {
          using T = typename std::decay_t<decltype(ptr)>::element_type;
          *ptr = std::get<T>(*v);
        },
        o->target);
  }
  return ParseOutcome{true, 0};
}

// Returns false for unknown names and before any successful parse; a failed parse leaves the
// earlier answers in place.
bool App::Given(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o->given;
  }
  return false;
}

void App::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  std::string_view program_path;
  // Reading stops at the first null argv entry, and a null argv[0] leaves the program path empty.
  if (argc > 0 && argv != nullptr) {
    if (argv[0] != nullptr) program_path = argv[0];
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
      args.emplace_back(argv[i]);
  }
  const ParseOutcome outcome =
      Parse(args, program_path, Output{std::cout, STDOUT_FILENO},
            Output{std::cerr, STDERR_FILENO});
  // The process exits with 0 after help or hidden output and with 1 after an error.
  if (!outcome.proceed) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(outcome.exit_status);
  }
}

}  // namespace cli
