#include "html/selector.h"

#include <string>

namespace html {
namespace {

bool isSelectorSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || u >= 0x80;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  utils::Result<std::vector<Selector::Compound>> Run() {
    std::vector<Selector::Compound> compounds;
    skipSpace();
    if (pos_ == s_.size()) return utils::Error("empty selector");
    while (pos_ < s_.size()) {
      if (compounds.size() == Selector::kMaxCompounds) {
        return utils::Error("selector has more than " + std::to_string(Selector::kMaxCompounds) +
                            " compound parts");
      }
      auto compound = parseCompound();
      if (!compound) return compound.error();
      compounds.push_back(std::move(*compound));
      const std::size_t before = pos_;
      skipSpace();
      if (pos_ < s_.size() && pos_ == before) return unexpected();
    }
    return compounds;
  }

 private:
  utils::Result<Selector::Compound> parseCompound() {
    Selector::Compound c;
    bool any = false;
    if (s_[pos_] == '*') {
      ++pos_;
      any = true;
    } else if (startsIdent()) {
      auto name = parseIdent();
      if (!name) return name.error();
      c.element = std::move(*name);
      c.element_lower = asciiLower(c.element);
      any = true;
    }
    while (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == '#')) {
      const char kind = s_[pos_++];
      if (!startsIdent()) {
        return fail(std::string("missing name after '") + kind + "'", pos_ - 1);
      }
      auto name = parseIdent();
      if (!name) return name.error();
      (kind == '.' ? c.classes : c.ids).push_back(std::move(*name));
      any = true;
    }
    if (!any) return unexpected();
    return c;
  }

  bool startsIdent() const {
    return pos_ < s_.size() && (isIdentChar(s_[pos_]) || s_[pos_] == '\\');
  }

  utils::Result<std::string> parseIdent() {
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (isIdentChar(c)) {
        out += c;
        ++pos_;
      } else if (c == '\\') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n' || s_[pos_ + 1] == '\r' ||
            s_[pos_ + 1] == '\f') {
          return fail("bad escape", pos_);
        }
        ++pos_;
        if (isHexDigit(s_[pos_])) {
          char32_t cp = 0;
          for (int i = 0; i < 6 && pos_ < s_.size() && isHexDigit(s_[pos_]); ++i, ++pos_) {
            const char h = s_[pos_];
            const int v = h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10;
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          // One white space ends a hex escape and belongs to it.
          if (pos_ < s_.size() && s_[pos_] == '\r' && pos_ + 1 < s_.size() &&
              s_[pos_ + 1] == '\n') {
            pos_ += 2;
          } else if (pos_ < s_.size() && isSelectorSpace(s_[pos_])) {
            ++pos_;
          }
          appendUtf8(out, cp);
        } else {
          // Any other character stands for itself, a whole UTF-8 sequence.
          out += s_[pos_++];
          while (pos_ < s_.size() && (static_cast<unsigned char>(s_[pos_]) & 0xC0) == 0x80) {
            out += s_[pos_++];
          }
        }
      } else {
        break;
      }
    }
    return out;
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSelectorSpace(s_[pos_])) ++pos_;
  }

  utils::Error fail(const std::string& what, std::size_t at) const {
    return utils::Error("selector \"" + std::string(s_) + "\": " + what + " at offset " +
                        std::to_string(at));
  }

  utils::Error unexpected() const { return fail("unsupported syntax", pos_); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

utils::Result<Selector> Selector::Parse(std::string_view text) {
  auto compounds = Parser(text).Run();
  if (!compounds) return compounds.error();
  Selector sel;
  sel.text_ = std::string(text);
  sel.compounds_ = std::move(*compounds);
  return sel;
}

}  // namespace html
