#include "metrics/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <rapidjson/error/en.h>
#include <string>

#include "utils/ascii.h"
#include "utils/utf8.h"
#include "utils/words.h"

namespace metrics::detail {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one.
std::size_t ValidSequenceLength(std::string_view s) {
  const utils::DecodedChar c = utils::DecodeUtf8(s);
  return c.valid ? c.length : 0;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = utils::HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void RepairedInput::Emit(std::string_view bytes) {
  for (char c : bytes) buf_[len_++] = c;
}

void RepairedInput::Refill() {
  pos_ = len_ = 0;
  if (at_ >= in_.size()) return;
  const std::string_view rest = in_.substr(at_);
  const char c = rest[0];
  if (static_cast<unsigned char>(c) >= 0x80) {
    const std::size_t n = ValidSequenceLength(rest);
    if (n == 0) {
      Emit(kReplacement);
      at_ += 1;
    } else {
      Emit(rest.substr(0, n));
      at_ += n;
    }
    return;
  }
  if (!in_string_) {
    if (c == '"') in_string_ = true;
    Emit(rest.substr(0, 1));
    at_ += 1;
    return;
  }
  if (c == '"') {
    in_string_ = false;
  } else if (c == '\\' && rest.size() > 1 && rest[1] == 'u') {
    const int unit = EscapedUnit(rest);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(rest.substr(6));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        Emit(rest.substr(0, 12));
        at_ += 12;
      } else {
        Emit("\\uFFFD");
        at_ += 6;
      }
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      Emit("\\uFFFD");
      at_ += 6;
      return;
    }
    // Any other escape, well-formed or not, is the parser's to judge.
    Emit(rest.substr(0, 2));
    at_ += 2;
    return;
  } else if (c == '\\' && rest.size() > 1 && static_cast<unsigned char>(rest[1]) < 0x80) {
    // Keeps an escaped quote from ending the string here.
    Emit(rest.substr(0, 2));
    at_ += 2;
    return;
  }
  Emit(rest.substr(0, 1));
  at_ += 1;
}

// Errs on the side of repairing: an escaped backslash before "ud" also takes
// the slow path, which reads it the same.
bool NeedsRepair(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    // Eight bytes at a time while they are ASCII without a backslash, which
    // is nearly all of a page.
    while (i + 8 <= body.size()) {
      const std::uint64_t word = utils::LoadWord(body.data() + i);
      if (utils::WordHasHighByte(word) || utils::WordHasByte(word, '\\')) break;
      i += 8;
    }
    if (i >= body.size()) break;
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      if (c == '\\' && i + 2 < body.size() && body[i + 1] == 'u' &&
          (body[i + 2] == 'd' || body[i + 2] == 'D')) {
        return true;
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(body.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

NumberValue ReadNumber(const std::string& text) {
  NumberValue v;
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    // An integer too large for 64 bits is read as a double, as written.
    if (!text.empty() && text[0] == '-') {
      auto [end, ec] = std::from_chars(first, last, v.integer);
      if (ec == std::errc() && end == last) {
        v.kind = NumberValue::Kind::kInteger;
        return v;
      }
    } else {
      auto [end, ec] = std::from_chars(first, last, v.unsigned_integer);
      if (ec == std::errc() && end == last) {
        v.kind = NumberValue::Kind::kUnsigned;
        return v;
      }
    }
  }
  auto [end, ec] = std::from_chars(first, last, v.floating);
  if (ec != std::errc() || end != last) {
    // Out of range: strtod tells an underflow (a tiny value, kept) from an
    // overflow (refused), in the C locale whatever the process's is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    v.floating = strtod_l(text.c_str(), nullptr, c_locale);
    v.overflow = !std::isfinite(v.floating);
  }
  return v;
}

std::string ParseErrorText(rapidjson::ParseErrorCode code, std::size_t at) {
  return "parse error at byte " + std::to_string(at) + ": " + rapidjson::GetParseError_En(code);
}

}  // namespace metrics::detail

namespace metrics {

bool NestedDeeperThan(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // whatever follows is escaped
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

utils::Status RefuseDeepNesting(std::string_view body) {
  if (!NestedDeeperThan(body, kMaxJsonDepth)) return {};
  return utils::Error("json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                      utils::ErrorKind::kParse);
}

}  // namespace metrics
