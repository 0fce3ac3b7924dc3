/*
 * Turns selector text into a list of compounds in one left-to-right scan. Parser holds the text
 * and a cursor. Run reads compounds separated by white space, ParseCompound reads an optional name
 * or `*` and then its `.` and `#` parts, and ParseIdent decodes CSS escapes into UTF-8. The first
 * error ends the scan and quotes the whole text with the offset where it failed. Selector::Parse
 * keeps the text as given alongside the compounds.
 */
#include "html/selector.h"

#include <string>

#include "utils/ascii.h"
#include "utils/utf8.h"

namespace html {
namespace {

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 name is taken whole without
// decoding it.
bool IsIdentChar(char c) {
  return utils::IsAsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  utils::Result<std::vector<Selector::Compound>> Run() {
    std::vector<Selector::Compound> compounds;
    SkipSpace();
    if (pos_ == s_.size()) return utils::Error("empty selector");
    while (pos_ < s_.size()) {
      // Checked before the next compound is read, so exactly kMaxCompounds parts are accepted and
      // the next one is refused.
      if (compounds.size() == Selector::kMaxCompounds) {
        return utils::Error("selector has more than " + std::to_string(Selector::kMaxCompounds) +
                            " compound parts");
      }
      auto compound = ParseCompound();
      if (!compound) return compound.Error();
      compounds.push_back(std::move(*compound));
      // A compound that is neither followed by white space nor at the end stopped at a character
      // no compound can hold; for "a>b", "a" ends at offset 1, which is reported.
      const std::size_t before = pos_;
      SkipSpace();
      if (pos_ < s_.size() && pos_ == before) return Unexpected();
    }
    return compounds;
  }

 private:
  utils::Result<Selector::Compound> ParseCompound() {
    Selector::Compound c;
    bool any = false;
    // Reading s_[pos_] needs no bounds check here, because Run calls this only while pos_ is
    // inside the text.
    if (s_[pos_] == '*') {
      ++pos_;
      any = true;
    } else if (StartsIdent()) {
      auto name = ParseIdent();
      if (!name) return name.Error();
      c.element = std::move(*name);
      c.element_lower = utils::ToLowerAscii(c.element);
      any = true;
    }
    while (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == '#')) {
      const char kind = s_[pos_++];
      if (!StartsIdent()) {
        // The offset points back at the `.` or `#` itself.
        return Fail(std::string("missing name after '") + kind + "'", pos_ - 1);
      }
      auto name = ParseIdent();
      if (!name) return name.Error();
      (kind == '.' ? c.classes : c.ids).push_back(std::move(*name));
      any = true;
    }
    // Nothing usable was found at this position, as with a leading `[` or `:`.
    if (!any) return Unexpected();
    return c;
  }

  bool StartsIdent() const {
    return pos_ < s_.size() && (IsIdentChar(s_[pos_]) || s_[pos_] == '\\');
  }

  utils::Result<std::string> ParseIdent() {
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (IsIdentChar(c)) {
        out += c;
        ++pos_;
      } else if (c == '\\') {
        // A backslash at the very end, or one before a line break, escapes nothing.
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n' || s_[pos_ + 1] == '\r' ||
            s_[pos_ + 1] == '\f') {
          return Fail("bad escape", pos_);
        }
        ++pos_;
        if (utils::IsHexDigit(s_[pos_])) {
          char32_t cp = 0;
          // At most six hex digits are read; "\2e " gives 2*16+14 = 46, a '.', and its space is
          // consumed with it.
          for (int i = 0; i < 6 && pos_ < s_.size() && utils::IsHexDigit(s_[pos_]); ++i, ++pos_) {
            cp = cp * 16 + static_cast<char32_t>(utils::HexDigitValue(s_[pos_]));
          }
          // One white space ends a hex escape and belongs to it.
          if (pos_ < s_.size() && s_[pos_] == '\r' && pos_ + 1 < s_.size() &&
              s_[pos_ + 1] == '\n') {
            pos_ += 2;
          } else if (pos_ < s_.size() && utils::IsHtmlSpace(s_[pos_])) {
            ++pos_;
          }
          // CSS reads a NUL escape as U+FFFD, as it does surrogates and
          // values above U+10FFFF.
          utils::AppendUtf8(out, cp == 0 ? utils::kReplacementChar : cp);
        } else {
          // Any other character stands for itself, a whole UTF-8 sequence.
          out += s_[pos_++];
          // The continuation bytes are copied as well, so an escaped non-ASCII character stays one
          // whole sequence.
          while (pos_ < s_.size() && utils::IsUtf8Continuation(s_[pos_])) {
            out += s_[pos_++];
          }
        }
      } else {
        break;
      }
    }
    return out;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && utils::IsHtmlSpace(s_[pos_])) ++pos_;
  }

  utils::Error Fail(const std::string& what, std::size_t at) const {
    return utils::Error("selector \"" + std::string(s_) + "\": " + what + " at offset " +
                        std::to_string(at));
  }

  utils::Error Unexpected() const { return Fail("unsupported syntax", pos_); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

utils::Result<Selector> Selector::Parse(std::string_view text) {
  auto compounds = Parser(text).Run();
  if (!compounds) return compounds.Error();
  Selector sel;
  sel.text_ = std::string(text);
  sel.compounds_ = std::move(*compounds);
  return sel;
}

}  // namespace html
