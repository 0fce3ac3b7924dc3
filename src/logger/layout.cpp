// The three line layouts: plain and terminal for the start-up form on
// standard error, and the file layout of the log file.

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "logger/internal.h"
#include "utils/ascii.h"
#include "utils/format.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace logger::detail {
namespace {

bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    const bool plain = utils::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '/' ||
                       c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// A value's text as a print without format writes it.
std::string ValueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const utils::Error& e) const { return e.Text(); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::system_clock::time_point t) const {
      return utils::FormatArg(t).Text();
    }
  };
  return std::visit(Visitor{}, v);
}

// The fields of a record with one entry per key, the last value given for a
// key winning, in the order the keys first appeared.
std::vector<const Field*> UniqueFields(const Fields& fields) {
  std::vector<const Field*> out;
  for (const Field& f : fields) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Field* g) { return g->key == f.key; });
    if (it != out.end()) {
      *it = &f;
    } else {
      out.push_back(&f);
    }
  }
  return out;
}

std::vector<const Field*> SortedFields(const Fields& fields) {
  auto out = UniqueFields(fields);
  std::sort(out.begin(), out.end(),
            [](const Field* a, const Field* b) { return a->key < b->key; });
  return out;
}

std::string_view ColourCode(Level level) {
  switch (level) {
    case Level::kError:
      return "31";
    case Level::kWarning:
      return "33";
    case Level::kInfo:
      return "36";
    case Level::kDebug:
      return "37";
  }
  return "36";
}

std::string FormatPlain(const Record& r) {
  std::string line = "level=";
  line += LevelWord(r.level);
  if (!r.message.empty()) {
    line += " msg=";
    line += PlainValue(r.message);
  }
  for (const Field* f : SortedFields(r.fields)) {
    line += ' ';
    line += f->key;
    line += '=';
    line += PlainValue(ValueText(f->value));
  }
  line += '\n';
  return line;
}

std::string FormatTerminal(const Record& r) {
  const std::string_view colour = ColourCode(r.level);
  std::string word(LevelWord(r.level).substr(0, 4));
  for (char& c : word) c = utils::ToUpperAscii(c);

  std::string_view message = r.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  std::string line = "\x1b[";
  line += colour;
  line += 'm';
  line += word;
  line += "\x1b[0m ";
  // Text from outside must not end the line, nor steer the terminal.
  const std::string shown = utils::EscapeControls(message);
  line += shown;
  const size_t runes = RuneCount(shown);
  if (runes < 44) line.append(44 - runes, ' ');
  line += ' ';
  for (const Field* f : SortedFields(r.fields)) {
    line += " \x1b[";
    line += colour;
    line += 'm';
    line += f->key;
    line += "\x1b[0m=";
    line += PlainValue(ValueText(f->value));
  }
  line += '\n';
  return line;
}

std::string FormatFile(const Record& r) {
  // "[LEVEL] time  [file:line]: k=v k=v  message", built piece by piece so
  // that nothing in the message or the fields is read as part of the form.
  std::string line = "[";
  line += FileLevelWord(r.level);
  line += "] ";
  line += TimeRFC3339Nano(r.time);
  line += "  ";
  if (r.caller) {
    line += "[";
    line += r.caller->file;
    line += ":";
    line += std::to_string(r.caller->line);
    line += "]";
  }
  line += ": ";
  for (const Field* f : UniqueFields(r.fields)) {
    const FieldValue& v = f->value;
    if (std::holds_alternative<std::monostate>(v) ||
        std::holds_alternative<utils::Error>(v)) {
      continue;
    }
    // One record is one line: text from outside (a target, a page's words)
    // must not start a forged one.
    line += utils::EscapeControls(f->key) + "=" + utils::EscapeControls(ValueText(v)) + " ";
  }
  line += " ";
  // A message's own final line end is the record's.
  std::string_view message = r.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += utils::EscapeControls(message);
  line += "\n";
  return line;
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

std::string_view FileLevelWord(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarning:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

std::string PlainValue(std::string_view text) {
  if (!NeedsQuoting(text)) return std::string(text);
  return utils::Quote(text);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const utils::DecodedChar d = utils::DecodeUtf8(s, i);
    i += d.valid ? d.length : 1;
  }
  return n;
}

std::string ToLower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (ascii) return utils::ToLowerAscii(s);
  // Case mapping of other letters needs the Unicode tables of a UTF-8
  // locale, whatever locale the process runs in.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utils::DecodedChar d = utils::DecodeUtf8(s, i);
    // Every bad byte becomes a U+FFFD of its own.
    i += d.valid ? d.length : 1;
    char32_t cp = d.code_point;
    if (cp < 0x80) {
      cp = static_cast<unsigned char>(utils::ToLowerAscii(static_cast<char>(cp)));
    } else if (kUtf8 != locale_t{}) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), kUtf8));
    }
    utils::AppendUtf8(out, cp);
  }
  return out;
}

std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  auto secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long abs = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                  abs / 3600, (abs % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string FormatRecord(Layout layout, const Record& record) {
  switch (layout) {
    case Layout::kPlain:
      return FormatPlain(record);
    case Layout::kTerminal:
      return FormatTerminal(record);
    case Layout::kFile:
      return FormatFile(record);
  }
  return FormatPlain(record);
}

}  // namespace logger::detail
