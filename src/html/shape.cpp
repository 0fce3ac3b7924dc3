// A model of the HTML parser's tree building, as far as nesting goes.

#include "html/shape.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html/text.h"
#include "utils/ascii.h"

namespace html {
namespace {

// Measuring a document before it is parsed. This follows the tokenizer and
// the tree builder only as far as nesting goes: which tags open an element,
// which close one, and which close others implicitly. Where it is unsure it
// keeps an element open, so a real page's estimate can run a little deep but
// recovers at the next end tag of an enclosing element.

// Tag flags, one bit each.
constexpr std::uint32_t kVoid = 1u << 0;      // never has children
constexpr std::uint32_t kRawText = 1u << 1;   // content is text up to its own end tag
constexpr std::uint32_t kSpecial = 1u << 2;   // stops the search of an unmatched end tag
constexpr std::uint32_t kScope = 1u << 3;     // bounds "in scope" searches
constexpr std::uint32_t kClosesP = 1u << 4;   // its start tag closes an open p
constexpr std::uint32_t kBreakout = 1u << 5;  // its start tag leaves SVG or MathML content
constexpr std::uint32_t kHeading = 1u << 6;
constexpr std::uint32_t kBlockEnd = 1u << 7;   // its end tag closes it when in scope
constexpr std::uint32_t kListBound = 1u << 8;  // ol, ul: bound list-item scope

// Elements whose open count the scanner keeps, so that searches for them run
// only when one is open.
enum class Kind : std::uint8_t {
  kNone,
  kP,
  kLi,
  kDdDt,
  kA,
  kButton,
  kForm,
  kTable,
  kSection,
  kTr,
  kTd,
  kOption,
  kOptgroup,
  kHeadingKind,
  kSelect,
  kTemplate,
  kKinds,
};

// A kind's position in a per-kind array.
constexpr std::size_t KindIndex(Kind kind) { return static_cast<std::size_t>(kind); }

struct TagInfo {
  std::uint32_t flags = 0;
  Kind kind = Kind::kNone;
};

const std::unordered_map<std::string_view, TagInfo>& TagTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, TagInfo>();
    auto add = [&](std::initializer_list<std::string_view> names, std::uint32_t flags) {
      for (auto n : names) (*t)[n].flags |= flags;
    };
    add({"area",  "base",   "basefont", "bgsound", "br",     "col",      "embed",
         "hr",    "img",    "image",    "input",   "keygen", "link",     "meta",
         "param", "source", "track",    "wbr",     "frame",  "menuitem", "isindex"},
        kVoid);
    // The parser reads noscript as markup (it runs no scripts).
    add({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title",
         "plaintext"},
        kRawText);
    add({"address", "applet",     "area",     "article",    "aside",     "base",     "basefont",
         "bgsound", "blockquote", "body",     "br",         "button",    "caption",  "center",
         "col",     "colgroup",   "dd",       "details",    "dir",       "div",      "dl",
         "dt",      "embed",      "fieldset", "figcaption", "figure",    "footer",   "form",
         "frame",   "frameset",   "h1",       "h2",         "h3",        "h4",       "h5",
         "h6",      "head",       "header",   "hgroup",     "hr",        "html",     "iframe",
         "img",     "input",      "keygen",   "li",         "link",      "listing",  "main",
         "marquee", "menu",       "meta",     "nav",        "noembed",   "noframes", "noscript",
         "object",  "ol",         "p",        "param",      "plaintext", "pre",      "script",
         "section", "select",     "source",   "style",      "summary",   "table",    "tbody",
         "td",      "template",   "textarea", "tfoot",      "th",        "thead",    "title",
         "tr",      "track",      "ul",       "wbr",        "xmp"},
        kSpecial);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"},
        kScope);
    add({"address", "article", "aside", "blockquote", "center",     "details",   "dialog",
         "dir",     "div",     "dl",    "fieldset",   "figcaption", "figure",    "footer",
         "header",  "hgroup",  "main",  "menu",       "nav",        "ol",        "p",
         "section", "summary", "ul",    "h1",         "h2",         "h3",        "h4",
         "h5",      "h6",      "pre",   "listing",    "form",       "plaintext", "table",
         "hr",      "xmp",     "li",    "dd",         "dt"},
        kClosesP);
    add({"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
         "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
         "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
         "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
         "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",  "font"},
        kBreakout);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    add({"address", "article", "aside",  "blockquote", "button",     "center", "details", "dialog",
         "dir",     "div",     "dl",     "fieldset",   "figcaption", "figure", "footer",  "header",
         "hgroup",  "listing", "main",   "menu",       "nav",        "ol",     "pre",     "section",
         "summary", "ul",      "applet", "marquee",    "object",     "form",   "select"},
        kBlockEnd);
    add({"ol", "ul"}, kListBound);
    auto kind = [&](std::initializer_list<std::string_view> names, Kind k) {
      for (auto n : names) (*t)[n].kind = k;
    };
    kind({"p"}, Kind::kP);
    kind({"li"}, Kind::kLi);
    kind({"dd", "dt"}, Kind::kDdDt);
    kind({"a"}, Kind::kA);
    kind({"button"}, Kind::kButton);
    kind({"form"}, Kind::kForm);
    kind({"table"}, Kind::kTable);
    kind({"tbody", "thead", "tfoot"}, Kind::kSection);
    kind({"tr"}, Kind::kTr);
    kind({"td", "th"}, Kind::kTd);
    kind({"option"}, Kind::kOption);
    kind({"optgroup"}, Kind::kOptgroup);
    kind({"h1", "h2", "h3", "h4", "h5", "h6"}, Kind::kHeadingKind);
    kind({"select"}, Kind::kSelect);
    kind({"template"}, Kind::kTemplate);
    return t;
  }();
  return *table;
}

enum class Space : std::uint8_t { kHtml, kSvg, kMath };

// SVG and MathML elements whose content is HTML again (for start tags).
// annotation-xml is one only with some encodings; taking it as foreign
// keeps the estimate on the deep side.
bool IsIntegrationPoint(Space space, std::string_view lower) {
  if (space == Space::kSvg) return lower == "foreignobject" || lower == "desc" || lower == "title";
  if (space == Space::kMath) {
    return lower == "mi" || lower == "mo" || lower == "mn" || lower == "ms" || lower == "mtext";
  }
  return false;
}

// What the scanner skips as text it cannot measure, so wherever it and the
// parser could disagree about text (CDATA sections, raw-text elements inside
// a select) it takes the reading that skips less. A document built to make
// them disagree anyway still meets the parser's own time and memory budget.
class ShapeScanner {
 public:
  ShapeScanner(std::string_view s, std::size_t stop_depth, std::uint64_t stop_work)
      : s_(s), stop_depth_(stop_depth), stop_work_(stop_work) {
    shape_.depth = kImplied;
  }

  Shape Run() {
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (!Stopped()) {
      const std::size_t lt = s_.find('<', i);
      if (lt == std::string_view::npos || lt + 1 >= n) break;
      i = lt + 1;
      const char c = s_[i];
      if (c == '!') {
        // A CDATA section outside foreign content is a bogus comment that
        // ends at the first '>'; inside, it runs to "]]>". Taking the first
        // reading everywhere never hides markup.
        i = s_.substr(lt, 4) == "<!--" ? CommentEnd(s_, lt) : SkipPast('>', i);
        continue;
      }
      if (c == '?') {
        i = SkipPast('>', i);
        continue;
      }
      bool end = false;
      if (c == '/') {
        end = true;
        ++i;
        if (i >= n) break;
        if (s_[i] == '>') {
          ++i;
          continue;
        }
        if (!utils::IsAsciiAlpha(s_[i])) {
          i = SkipPast('>', i);
          continue;
        }
      } else if (!utils::IsAsciiAlpha(c)) {
        continue;  // a '<' of the text
      }
      std::size_t j = i;
      while (j < n && !utils::IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
      const std::string_view raw = s_.substr(i, j - i);
      Tag tag;
      i = SkipAttributes(j, &tag);
      if (i == std::string_view::npos) break;  // a tag cut off by the end
      shape_.work += Depth();
      if (end) {
        EndTag(raw);
      } else {
        i = StartTag(raw, tag, i);
      }
    }
    return shape_;
  }

 private:
  // html and body are always there, whether written or not.
  static constexpr std::size_t kImplied = 2;

  struct Entry {
    std::string_view raw;  // the name as written
    const TagInfo* info;   // null for unknown and foreign elements
    Space space;
    bool integration;
    bool Foreign() const { return space != Space::kHtml; }
  };

  // What the attributes of a start tag tell.
  struct Tag {
    bool self_closing = false;
    bool font_breakout = false;  // a color, face or size attribute
  };

  enum class Scope { kDefault, kButton, kListItem, kTable };

  std::size_t Depth() const { return stack_.size() + kImplied; }
  bool Stopped() const { return shape_.depth > stop_depth_ || shape_.work > stop_work_; }
  void Note(std::size_t d) { shape_.depth = std::max(shape_.depth, d); }

  std::size_t SkipPast(char c, std::size_t from) const {
    const std::size_t at = s_.find(c, from);
    return at == std::string_view::npos ? s_.size() : at + 1;
  }

  // Skips a tag's attributes by the tokenizer's rules (quoted values may hold
  // '>'); returns the position after the closing '>', or npos at the end.
  std::size_t SkipAttributes(std::size_t i, Tag* tag) const {
    const std::size_t n = s_.size();
    for (;;) {
      while (i < n && utils::IsHtmlSpace(s_[i])) ++i;
      if (i >= n) return std::string_view::npos;
      if (s_[i] == '>') return i + 1;
      if (s_[i] == '/') {
        if (i + 1 < n && s_[i + 1] == '>') {
          tag->self_closing = true;
          return i + 2;
        }
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      ++i;  // the first character of a name may be anything, '=' included
      while (i < n && !utils::IsHtmlSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') {
        ++i;
      }
      const std::string_view name = s_.substr(name_start, i - name_start);
      if (utils::EqualFoldAscii(name, "color") || utils::EqualFoldAscii(name, "face") ||
          utils::EqualFoldAscii(name, "size")) {
        tag->font_breakout = true;
      }
      while (i < n && utils::IsHtmlSpace(s_[i])) ++i;
      if (i < n && s_[i] == '=') {
        ++i;
        while (i < n && utils::IsHtmlSpace(s_[i])) ++i;
        if (i < n && (s_[i] == '"' || s_[i] == '\'')) {
          const std::size_t close = s_.find(s_[i], i + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          i = close + 1;
        } else {
          while (i < n && !utils::IsHtmlSpace(s_[i]) && s_[i] != '>') ++i;
        }
      }
    }
  }

  std::string_view Lowered(std::string_view raw) {
    if (raw.size() > lower_.size()) return raw;  // too long to be a name we know
    for (std::size_t k = 0; k < raw.size(); ++k) lower_[k] = utils::ToLowerAscii(raw[k]);
    return std::string_view(lower_.data(), raw.size());
  }

  const TagInfo* Lookup(std::string_view raw) {
    if (raw.size() > lower_.size()) return nullptr;
    const auto& table = TagTable();
    auto it = table.find(Lowered(raw));
    return it == table.end() ? nullptr : &it->second;
  }

  bool ForeignMode() const {
    return !stack_.empty() && stack_.back().Foreign() && !stack_.back().integration;
  }

  void Push(std::string_view raw, const TagInfo* info, Space space, bool integration) {
    const bool html = space == Space::kHtml;
    stack_.push_back(Entry{raw, html ? info : nullptr, space, integration});
    if (html && info != nullptr && info->kind != Kind::kNone) ++open_[KindIndex(info->kind)];
    Note(Depth());
  }

  void PushForeign(std::string_view raw, Space space, const Tag& tag) {
    if (tag.self_closing) {
      Note(Depth() + 1);
      return;
    }
    Push(raw, nullptr, space, IsIntegrationPoint(space, Lowered(raw)));
  }

  // Pops the entries from `index` up.
  void PopFrom(std::size_t index) {
    while (stack_.size() > index) {
      const Entry& e = stack_.back();
      if (e.info != nullptr && e.info->kind != Kind::kNone) --open_[KindIndex(e.info->kind)];
      stack_.pop_back();
    }
  }
  void PopTop() { PopFrom(stack_.size() - 1); }

  bool TopIs(Kind kind) const {
    return !stack_.empty() && stack_.back().info != nullptr && stack_.back().info->kind == kind;
  }

  static bool Bounds(const Entry& e, Scope scope) {
    if (e.Foreign()) return e.integration && scope != Scope::kTable;
    if (e.info == nullptr) return false;
    if (scope == Scope::kTable) {
      return e.info->kind == Kind::kTable || e.info->kind == Kind::kTemplate;
    }
    if (e.info->flags & kScope) return true;
    if (scope == Scope::kButton) return e.info->kind == Kind::kButton;
    if (scope == Scope::kListItem) return (e.info->flags & kListBound) != 0;
    return false;
  }

  // The index of the nearest open HTML element of `kind` within `scope`, or
  // -1. Searched only when one is open at all.
  long FindKind(Kind kind, Scope scope) const {
    if (open_[KindIndex(kind)] == 0) return -1;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.info != nullptr && e.info->kind == kind) return static_cast<long>(k);
      if (Bounds(e, scope)) return -1;
    }
    return -1;
  }

  void CloseKind(Kind kind, Scope scope) {
    const long at = FindKind(kind, scope);
    if (at >= 0) PopFrom(static_cast<std::size_t>(at));
  }

  // li, dd and dt close an open one of their kind unless a special element
  // other than address, div or p stands between.
  void CloseListItem(Kind kind) {
    if (open_[KindIndex(kind)] == 0) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.info != nullptr && e.info->kind == kind) {
        PopFrom(k);
        return;
      }
      if (e.Foreign()
              ? e.integration
              : (e.info != nullptr && (e.info->flags & kSpecial) &&
                 !utils::EqualFoldAscii(e.raw, "address") && !utils::EqualFoldAscii(e.raw, "div") &&
                 !utils::EqualFoldAscii(e.raw, "p"))) {
        return;
      }
    }
  }

  // Table parts close the open part of their own level or below: a cell
  // closes the open cell of its row, a row the open row (and its cell) of its
  // section, a section the open section of its table. The search stops at
  // the enclosing level.
  static int TableLevel(Kind kind) {
    switch (kind) {
      case Kind::kTd:
        return 0;
      case Kind::kTr:
        return 1;
      case Kind::kSection:
        return 2;
      case Kind::kTable:
        return 3;
      default:
        return -1;
    }
  }

  void CloseInTable(Kind kind) {
    if (open_[KindIndex(kind)] == 0) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.Foreign()) {
        if (e.integration) return;
        continue;
      }
      if (e.info == nullptr) continue;
      const int level = TableLevel(e.info->kind);
      if (level >= 0) {
        if (e.info->kind == kind) {
          PopFrom(k);
          return;
        }
        if (level > TableLevel(kind)) return;
        continue;
      }
      if (e.info->flags & kScope) return;
    }
  }

  // The level of the nearest open table part, or -1 outside tables.
  int NearestTableLevel() const {
    if (open_[KindIndex(Kind::kTable)] == 0) return -1;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.info == nullptr) continue;
      const int level = TableLevel(e.info->kind);
      if (level >= 0) return level;
      if (e.info->flags & kScope) return -1;
    }
    return -1;
  }

  // A row straight in a table gets a body, a cell straight in a body or
  // table a row as well.
  void OpenImpliedTableParts(Kind kind) {
    const int level = NearestTableLevel();
    if (level < 0) return;
    if (level == 3 && kind != Kind::kSection) Push("tbody", Lookup("tbody"), Space::kHtml, false);
    if (level >= 2 && kind == Kind::kTd) Push("tr", Lookup("tr"), Space::kHtml, false);
  }

  // A table start tag right inside a table (not inside one of its cells)
  // closes that table first.
  void CloseTableDirectlyInTable() {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.info == nullptr) {
        if (e.Foreign() && e.integration) return;
        continue;
      }
      if (e.info->kind == Kind::kTable) {
        PopFrom(k);
        return;
      }
      if (e.info->flags & kScope) return;
    }
  }

  // Where the end tag of a raw-text element starts ("</name" followed by
  // white space, '/' or '>'), or the end of the document.
  std::size_t RawTextEnd(std::string_view raw, std::size_t from) const {
    for (;;) {
      const std::size_t at = s_.find("</", from);
      if (at == std::string_view::npos) return s_.size();
      const std::size_t after = at + 2 + raw.size();
      if (after < s_.size() && utils::EqualFoldAscii(s_.substr(at + 2, raw.size()), raw) &&
          (utils::IsHtmlSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
        return at;
      }
      from = at + 2;
    }
  }

  std::size_t RawText(std::string_view raw, std::size_t next) {
    Note(Depth() + 1);
    if (Lowered(raw) == "plaintext") return s_.size();
    return RawTextEnd(raw, next);
  }

  // Inside a select the parser drops nearly every tag. Tags that end the
  // select are taken as ending it even where the parser would drop them
  // (outside a table), which errs on the deep side.
  // Returns true when the tag was dealt with here.
  bool SelectStartTag(std::string_view raw, const TagInfo* info, std::size_t* next) {
    const std::string_view name = Lowered(raw);
    if (name == "option") {
      if (TopIs(Kind::kOption)) PopTop();
      Push(raw, info, Space::kHtml, false);
      return true;
    }
    if (name == "optgroup") {
      if (TopIs(Kind::kOption)) PopTop();
      if (TopIs(Kind::kOptgroup)) PopTop();
      Push(raw, info, Space::kHtml, false);
      return true;
    }
    if (name == "script" || name == "style") {
      *next = RawText(raw, *next);
      return true;
    }
    if (name == "select") {
      CloseKind(Kind::kSelect, Scope::kTable);
      return true;
    }
    if (name == "input" || name == "keygen" || name == "textarea" || name == "template" ||
        (IsTablePart(name) && open_[KindIndex(Kind::kTable)] > 0)) {
      CloseKind(Kind::kSelect, Scope::kTable);
      return false;
    }
    return true;  // dropped
  }

  // Table tags end a select only when the select is inside a table.
  static bool IsTablePart(std::string_view name) {
    return name == "caption" || name == "table" || name == "tbody" || name == "tfoot" ||
           name == "thead" || name == "tr" || name == "td" || name == "th";
  }

  bool SelectEndTag(std::string_view raw) {
    const std::string_view name = Lowered(raw);
    if (name == "option") {
      if (TopIs(Kind::kOption)) PopTop();
      return true;
    }
    if (name == "optgroup") {
      if (TopIs(Kind::kOption) && stack_.size() >= 2 && stack_[stack_.size() - 2].info != nullptr &&
          stack_[stack_.size() - 2].info->kind == Kind::kOptgroup) {
        PopTop();
      }
      if (TopIs(Kind::kOptgroup)) PopTop();
      return true;
    }
    if (name == "select") {
      CloseKind(Kind::kSelect, Scope::kTable);
      return true;
    }
    if (IsTablePart(name) && open_[KindIndex(Kind::kTable)] > 0) {
      CloseKind(Kind::kSelect, Scope::kTable);
      return false;
    }
    return true;  // dropped
  }

  bool InSelect() const { return open_[KindIndex(Kind::kSelect)] > 0 && !ForeignMode(); }

  // Returns where scanning goes on.
  std::size_t StartTag(std::string_view raw, const Tag& tag, std::size_t next) {
    const TagInfo* info = Lookup(raw);
    if (ForeignMode()) {
      const bool breakout = info != nullptr && (info->flags & kBreakout) &&
                            (Lowered(raw) != "font" || tag.font_breakout);
      if (!breakout) {
        PushForeign(raw, stack_.back().space, tag);
        return next;
      }
      while (ForeignMode()) PopTop();
    }
    if (InSelect() && SelectStartTag(raw, info, &next)) return next;

    const std::string_view name = Lowered(raw);
    if (name == "svg" || name == "math") {
      PushForeign(raw, name == "svg" ? Space::kSvg : Space::kMath, tag);
      return next;
    }
    if (name == "html" || name == "head" || name == "body") return next;
    if (info == nullptr) {
      Push(raw, nullptr, Space::kHtml, false);
      return next;
    }
    switch (info->kind) {
      case Kind::kLi:
      case Kind::kDdDt:
        CloseListItem(info->kind);
        break;
      case Kind::kA:
        CloseKind(Kind::kA, Scope::kDefault);
        break;
      case Kind::kButton:
        CloseKind(Kind::kButton, Scope::kDefault);
        break;
      case Kind::kForm:
        if (open_[KindIndex(Kind::kForm)] > 0) return next;  // a form inside a form is dropped
        break;
      case Kind::kTable:
        if (open_[KindIndex(Kind::kTable)] > 0) CloseTableDirectlyInTable();
        break;
      case Kind::kSection:
      case Kind::kTr:
      case Kind::kTd:
        CloseInTable(info->kind);
        OpenImpliedTableParts(info->kind);
        break;
      case Kind::kOption:
        if (TopIs(Kind::kOption)) PopTop();
        break;
      case Kind::kOptgroup:
        if (TopIs(Kind::kOption)) PopTop();
        if (TopIs(Kind::kOptgroup)) PopTop();
        break;
      default:
        break;
    }
    if (info->flags & kClosesP) CloseKind(Kind::kP, Scope::kButton);
    if ((info->flags & kHeading) && TopIs(Kind::kHeadingKind)) PopTop();
    if (info->flags & kVoid) {
      Note(Depth() + 1);
      return next;
    }
    if (info->flags & kRawText) return RawText(raw, next);
    Push(raw, info, Space::kHtml, false);
    return next;
  }

  void EndTag(std::string_view raw) {
    // End tags take the foreign rules whenever the current element is
    // foreign, integration points included.
    if (!stack_.empty() && stack_.back().Foreign()) {
      for (std::size_t k = stack_.size(); k-- > 0;) {
        const Entry& e = stack_[k];
        if (!e.Foreign()) break;
        if (utils::EqualFoldAscii(e.raw, raw)) {
          PopFrom(k);
          return;
        }
      }
    }
    if (InSelect() && SelectEndTag(raw)) return;
    const TagInfo* info = Lookup(raw);
    const std::string_view name = Lowered(raw);
    if (name == "html" || name == "body" || name == "head" || name == "br") return;
    if (info != nullptr) {
      switch (info->kind) {
        case Kind::kP:
          CloseKind(Kind::kP, Scope::kButton);
          return;
        case Kind::kLi:
          CloseKind(Kind::kLi, Scope::kListItem);
          return;
        case Kind::kDdDt:
        case Kind::kHeadingKind:
          CloseKind(info->kind, Scope::kDefault);
          return;
        case Kind::kTable:
        case Kind::kSection:
        case Kind::kTr:
        case Kind::kTd:
        case Kind::kSelect:
          CloseKind(info->kind, Scope::kTable);
          return;
        case Kind::kOption:
        case Kind::kOptgroup:
          if (TopIs(info->kind)) PopTop();
          return;
        default:
          break;
      }
      if (info->flags & kBlockEnd) {
        CloseNamed(raw, /*stop_at_special=*/false);
        return;
      }
    }
    CloseNamed(raw, /*stop_at_special=*/true);
  }

  // Pops to the nearest open HTML element named `raw`. The search gives up at
  // a scope boundary, and for ordinary end tags at any special element.
  void CloseNamed(std::string_view raw, bool stop_at_special) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (!e.Foreign() && utils::EqualFoldAscii(e.raw, raw)) {
        PopFrom(k);
        return;
      }
      if (Bounds(e, Scope::kDefault)) return;
      if (stop_at_special && !e.Foreign() && e.info != nullptr && (e.info->flags & kSpecial)) return;
    }
  }

  std::string_view s_;
  std::size_t stop_depth_;
  std::uint64_t stop_work_;
  Shape shape_;
  std::vector<Entry> stack_;
  std::array<std::size_t, KindIndex(Kind::kKinds)> open_{};
  std::array<char, 32> lower_{};
};


}  // namespace

Shape MeasureShape(std::string_view html, std::size_t stop_depth, std::uint64_t stop_work) {
  return ShapeScanner(html, stop_depth, stop_work).Run();
}

}  // namespace html
