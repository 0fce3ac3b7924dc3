// Help, manual page and shell completion texts.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "cli/app.h"
#include "utils/ascii.h"
#include "utils/format.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace cli {
namespace detail {
namespace {

// Help texts are wrapped on characters, not bytes.
int64_t CharCount(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (!utils::IsUtf8Continuation(c)) ++n;
  }
  return n;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && utils::IsAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !utils::IsAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Greedy word wrap; a word longer than the width gets a line of its own.
// Always at least one line, empty for an empty text.
std::vector<std::string> Wrap(std::string_view text, int64_t width) {
  std::vector<std::string> lines(1);
  int64_t n = 0;
  for (std::string_view word : Fields(text)) {
    const int64_t w = CharCount(word);
    if (n > 0 && n + 1 + w > width) {
      lines.emplace_back();
      n = 0;
    }
    if (n > 0) {
      lines.back() += ' ';
      ++n;
    }
    lines.back() += word;
    n += w;
  }
  return lines;
}

std::string Placeholder(const Option& o) {
  if (o.default_text.empty()) {
    std::string upper = o.name;
    for (char& c : upper) c = utils::ToUpperAscii(c);
    return upper;
  }
  if (o.kind == ValueKind::kString) return utils::Quote(o.default_text);
  return o.default_text;
}

// The option's forms as the help and the manual page show them.
std::string Forms(const Option& o, bool pad_without_short) {
  std::string s;
  if (o.short_form != 0) {
    s = std::string("-") + o.short_form + ", --" + o.name;
  } else {
    s = (pad_without_short ? "    --" : "--") + o.name;
  }
  if (o.TakesValue()) s += "=" + Placeholder(o);
  return s;
}

// Text for a troff line: backslashes and dashes escaped, and a leading
// control character made harmless.
std::string Troff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Text inside a double-quoted troff macro argument.
std::string TroffQuoted(std::string_view text) {
  std::string out;
  for (char c : Troff(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ShellFunctionName(std::string_view program) {
  std::string name = "_";
  for (char c : program) {
    const bool ok = utils::IsAsciiAlnum(c) || c == '_';
    name += ok ? c : '_';
  }
  return name + "_bash_autocomplete";
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Go's strconv.Atoi syntax: an optional sign and decimal digits that fit.
bool ParseColumns(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && ptr == end && !s.empty();
}

}  // namespace

int64_t TerminalWidth(int fd) {
  if (const char* cols = std::getenv("COLUMNS"); cols != nullptr) {
    int64_t n = 0;
    if (ParseColumns(cols, n)) return n;
  }
  if (fd >= 0) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return 80;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace detail

using detail::Option;

std::string App::HelpText(std::string_view program_name, int64_t width) const {
  // Keep the arithmetic below far from overflow whatever COLUMNS says.
  width = std::clamp<int64_t>(width, -(int64_t{1} << 32), int64_t{1} << 32);

  std::vector<std::pair<std::string, const Option*>> rows;
  for (const auto& o : options_) {
    if (!o->hidden) rows.emplace_back(detail::Forms(*o, true), o.get());
  }
  constexpr int64_t kLongColumn = 30;
  int64_t w = 0;
  for (const auto& r : rows) {
    const int64_t n = detail::CharCount(r.first);
    if (n < kLongColumn) w = std::max(w, n);
  }
  const std::string offset(static_cast<size_t>(2 + w + 2), ' ');

  std::string out = "usage: ";
  out += program_name;
  out += " [<flags>]\n\n";
  if (!description_.empty()) {
    for (const auto& line : detail::Wrap(description_, width)) out += line + "\n";
    out += "\n";
  }
  out += "Flags:\n";
  for (const auto& [first, opt] : rows) {
    const int64_t n = detail::CharCount(first);
    out += "  ";
    out += first;
    if (n < w) out.append(static_cast<size_t>(w - n), ' ');
    out += "  ";
    if (n >= kLongColumn) out += "\n" + offset;
    const auto lines = detail::Wrap(opt->help, width - w - 4);
    out += lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string App::ManPage(std::string_view program_name) const {
  const std::string prog = detail::Troff(program_name);
  std::string out;
  out += ".TH \"" + detail::TroffQuoted(program_name) + "\" \"1\"\n";
  out += ".SH \"NAME\"\n";
  out += prog + "\n";
  out += ".SH \"SYNOPSIS\"\n";
  out += ".TP\n";
  out += "\\fB" + prog + " [<flags>]\\fR\n";
  out += ".SH \"DESCRIPTION\"\n";
  if (!description_.empty()) out += detail::Troff(description_) + "\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& o : options_) {
    if (o->hidden) continue;
    out += ".TP\n";
    out += "\\fB" + detail::Troff(detail::Forms(*o, false)) + "\\fR\n";
    out += detail::Troff(o->help) + "\n";
  }
  return out;
}

namespace {

// The completion function: it asks the program itself for the candidates of
// the words typed so far and lets compgen keep those that fit the current
// word. Array slices keep the offsets 0-based in bash and in zsh alike.
std::string CompletionFunction(std::string_view program_name) {
  const std::string fn = detail::ShellFunctionName(program_name);
  std::string s;
  s += fn + "() {\n";
  s += "    local cur opts IFS=$'\\n'\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[@]:COMP_CWORD:1}\"\n";
  s += "    opts=$(\"${COMP_WORDS[@]:0:1}\" --completion-bash "
       "\"${COMP_WORDS[@]:1:COMP_CWORD}\" </dev/null 2>/dev/null)\n";
  s += "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n";
  s += "    return 0\n";
  s += "}\n";
  s += "complete -F " + fn + " -o default " + detail::ShellQuote(program_name) +
       "\n";
  return s;
}

}  // namespace

std::string App::BashCompletionScript(std::string_view program_name) const {
  return "\n" + CompletionFunction(program_name) + "\n";
}

std::string App::ZshCompletionScript(std::string_view program_name) const {
  std::string s = "#compdef ";
  for (char c : program_name) s += (c == '\n' || c == '\r') ? '_' : c;
  s += "\n";
  s += "autoload -U compinit && compinit\n";
  s += "autoload -U bashcompinit && bashcompinit\n\n";
  s += CompletionFunction(program_name);
  return s;
}

std::vector<std::string> App::CompletionCandidates(
    const std::vector<std::string>& words) const {
  if (words.empty()) return {};
  const std::string& cur = words.back();
  const std::string prev = words.size() >= 2 ? words[words.size() - 2] : "";
  std::string_view name;
  if (cur.starts_with("--")) {
    name = std::string_view(cur).substr(2);
  } else if (prev.starts_with("--")) {
    name = std::string_view(prev).substr(2);
  } else {
    return {};
  }
  for (const auto& o : options_) {
    // A complete option name: its value, if any, is up to the shell.
    if (o->name == name) return {};
  }
  std::vector<std::string> out;
  for (const auto& o : options_) {
    if (!o->hidden) out.push_back("--" + o->name);
  }
  return out;
}

}  // namespace cli
