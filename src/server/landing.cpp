/*
 * Renders the landing page from an embedded template and serves it along with the embedded icon.
 * Parser first splits the source into text and action tokens, applying the "{{- " and " -}}" trim
 * markers and keeping comments whole. It then folds the tokens into a tree of text, field and
 * range nodes. Executor walks that tree against a Scope, resolves each field through Lookup and
 * appends everything to one string. LandingPageHandler::Create runs this once and keeps the
 * result, so Serve only puts a stored page into each reply.
 */
#include "server/landing.h"

#include <variant>

#include "assets/assets.h"
#include "server/router.h"
#include "utils/ascii.h"

namespace server {

std::string_view DefaultLandingPageCSS() { return assets::LandingPageStyle(); }

namespace detail {

std::string_view LandingPageTemplate() { return assets::LandingPageTemplate(); }

namespace {

bool IsSpace(char c) { return utils::IsAsciiSpace(c); }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// ".Name" -> "Name"; empty when `ref` is not a dot and one identifier.
std::string_view FieldName(std::string_view ref) {
  // The size check guarantees `id` has a character before id[0] is read. ".Name" gives "Name" and
  // "._x1" gives "_x1", while ".1x", "." and "Name" give empty, which callers treat as not a
  // field.
  if (ref.size() < 2 || ref[0] != '.') return {};
  std::string_view id = ref.substr(1);
  if (!(utils::IsAsciiAlpha(id[0]) || id[0] == '_')) return {};
  for (char c : id) {
    if (!(utils::IsAsciiAlnum(c) || c == '_')) return {};
  }
  return id;
}

// A piece of the source: literal text between actions, or the content of one {{...}}, with the
// 1-based line where it starts. The view points into the source string, which must outlive the
// tokens and nodes.
struct Token {
  enum class Kind { kText, kAction };
  Kind kind;
  std::string_view text;  // literal text, or the action's trimmed content
  int line;
};

struct Node {
  enum class Kind { kText, kField, kRange };
  Kind kind;
  std::string_view text;  // literal text, or the field's name
  int line;
  std::vector<Node> body;  // of a range
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  utils::Result<std::vector<Node>> Parse() {
    if (auto status = Tokenize(); !status.Ok()) return status.Error();
    size_t i = 0;
    std::vector<Node> nodes;
    if (auto status = ParseList(i, nullptr, nodes); !status.Ok()) return status.Error();
    return nodes;
  }

 private:
  int LineAt(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line;
    }
    return line;
  }

  utils::Error Fail(int line, std::string_view what) const {
    return utils::Error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                        std::string(what));
  }

  void PushText(std::string_view text, size_t offset) {
    if (!text.empty()) tokens_.push_back({Token::Kind::kText, text, LineAt(offset)});
  }

  // Each pass emits the text up to the next "{{" and then that action, until no "{{" is left.
  // `trim_next` carries a " -}}" from one action into the text that follows it.
  utils::Status Tokenize() {
    size_t pos = 0;
    bool trim_next = false;
    while (true) {
      size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? open : open - pos);
      size_t text_at = pos;
      if (trim_next) {
        std::string_view trimmed = TrimLeft(text);
        // Moving `text_at` past the dropped white space keeps the reported line on the first kept
        // character.
        text_at += text.size() - trimmed.size();
        text = trimmed;
      }
      if (open == std::string_view::npos) {
        PushText(text, text_at);
        return {};
      }
      size_t inner = open + 2;
      // A dash trims only when white space follows it, so "{{-3}}" keeps "-3" and later fails as
      // an unknown action. Only the dash is skipped here; the white space after it goes with Trim.
      bool drop_before = inner + 1 < src_.size() && src_[inner] == '-' && IsSpace(src_[inner + 1]);
      if (drop_before) {
        text = TrimRight(text);
        inner = inner + 1;
      }
      PushText(text, text_at);

      // A comment may hold "}}", so it ends only at "*/" and the closing
      // delimiter.
      size_t close;
      bool drop_after = false;
      std::string_view content;
      size_t start = inner;
      while (start < src_.size() && IsSpace(src_[start])) ++start;
      if (src_.substr(start, 2) == "/*") {
        size_t end = src_.find("*/", start + 2);
        if (end == std::string_view::npos) return Fail(LineAt(open), "unclosed comment");
        size_t after = end + 2;
        while (after < src_.size() && IsSpace(src_[after])) ++after;
        if (after > end + 2 && src_.substr(after, 3) == "-}}") {
          drop_after = true;
          close = after + 1;
        } else if (src_.substr(after, 2) == "}}") {
          close = after;
        } else {
          return Fail(LineAt(end), "comment ends before the closing delimiter");
        }
        content = src_.substr(start, end + 2 - start);
      } else {
        // Outside comments the first "}}" ends the action, so an action's content can't contain
        // "}}".
        close = src_.find("}}", inner);
        if (close == std::string_view::npos) return Fail(LineAt(open), "unclosed action");
        content = src_.substr(inner, close - inner);
        // The trailing dash counts only after white space: "{{.A -}}" trims, while "{{.A-}}" keeps
        // "A-" and later fails FieldName.
        if (content.size() >= 2 && content.back() == '-' && IsSpace(content[content.size() - 2])) {
          drop_after = true;
          content.remove_suffix(1);
        }
      }
      tokens_.push_back({Token::Kind::kAction, Trim(content), LineAt(open)});
      trim_next = drop_after;
      pos = close + 2;
    }
  }

  // Reads nodes into `out` until the end of the template or, inside a range
  // (`range` not null), until its {{end}}.
  utils::Status ParseList(size_t& i, const Token* range, std::vector<Node>& out) {
    // `i` is shared with the recursive calls, so a nested range consumes its tokens through its
    // {{end}} and the caller resumes after it.
    while (i < tokens_.size()) {
      const Token& tok = tokens_[i++];
      if (tok.kind == Token::Kind::kText) {
        out.push_back({Node::Kind::kText, tok.text, tok.line, {}});
        continue;
      }
      std::string_view action = tok.text;
      if (action.substr(0, 2) == "/*") continue;
      if (action == "end") {
        if (!range) return Fail(tok.line, "unexpected {{end}}");
        return {};
      }
      // The keyword must be followed by white space or nothing. "range .Links" gives the field
      // "Links", while "ranged" falls through and fails as an unknown action.
      if (action.substr(0, 5) == "range" && (action.size() == 5 || IsSpace(action[5]))) {
        std::string_view ref = Trim(action.substr(5));
        std::string_view field = FieldName(ref);
        if (field.empty()) {
          return Fail(tok.line, "range needs a field to iterate over, got \"" + std::string(ref) +
                                    "\"");
        }
        Node node{Node::Kind::kRange, field, tok.line, {}};
        if (auto status = ParseList(i, &tok, node.body); !status.Ok()) return status;
        out.push_back(std::move(node));
        continue;
      }
      if (action.empty()) return Fail(tok.line, "empty action");
      std::string_view field = FieldName(action);
      if (field.empty()) {
        return Fail(tok.line, "unknown action \"{{" + std::string(action) + "}}\"");
      }
      out.push_back({Node::Kind::kField, field, tok.line, {}});
    }
    // Running out of tokens inside a range is reported at the range's own line.
    if (range) return Fail(range->line, "{{range}} without {{end}}");
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Token> tokens_;
};

// What the template can see at one point: the page's data, or one link
// inside a range over the links.
struct Scope {
  // At the top `page` is set and `link` is null; each range iteration sets both.
  const LandingPageConfig* page = nullptr;
  const LandingPageLinks* link = nullptr;

  const char* TypeName() const { return link ? "LandingPageLinks" : "LandingPageConfig"; }
};

using Value = std::variant<std::monostate, std::string_view, const std::vector<LandingPageLinks>*>;

// Inside a link scope only the link's fields resolve, so page fields such as Name are not visible
// within a range. An unknown name yields monostate, which Run reports. Links comes back as a
// pointer to the page's vector, the only list a range can use.
Value Lookup(const Scope& scope, std::string_view field) {
  if (scope.link) {
    if (field == "Address") return std::string_view(scope.link->address);
    if (field == "Text") return std::string_view(scope.link->text);
    return {};
  }
  if (field == "CSS") return std::string_view(scope.page->css);
  if (field == "Name") return std::string_view(scope.page->Name);
  if (field == "Links") return &scope.page->links;
  if (field == "Version") return std::string_view(scope.page->version);
  return {};
}

class Executor {
 public:
  explicit Executor(std::string_view name) : name_(name) {}

  // Appends to `out` in node order and stops at the first error, leaving `out` partial;
  // ExecuteTemplate then discards it. A field node needs a string and a range node a list; an
  // empty list writes nothing.
  utils::Status Run(const std::vector<Node>& nodes, const Scope& scope, std::string& out) {
    for (const Node& node : nodes) {
      if (node.kind == Node::Kind::kText) {
        out.append(node.text);
        continue;
      }
      Value value = Lookup(scope, node.text);
      if (std::holds_alternative<std::monostate>(value)) {
        return Fail(node, "can't evaluate field " + std::string(node.text) + " in " +
                              scope.TypeName());
      }
      if (node.kind == Node::Kind::kField) {
        if (auto* text = std::get_if<std::string_view>(&value)) {
          out.append(*text);
          continue;
        }
        return Fail(node, "can't print ." + std::string(node.text) + ", a list");
      }
      auto* list = std::get_if<const std::vector<LandingPageLinks>*>(&value);
      if (!list) return Fail(node, "range can't iterate over ." + std::string(node.text));
      for (const LandingPageLinks& link : **list) {
        // Each element gets a new Scope that keeps the page pointer, and the body runs once per
        // element in vector order.
        if (auto status = Run(node.body, Scope{scope.page, &link}, out); !status.Ok()) {
          return status;
        }
      }
    }
    return {};
  }

 private:
  utils::Error Fail(const Node& node, const std::string& what) const {
    return utils::Error("template: " + std::string(name_) + ":" + std::to_string(node.line) +
                        ": executing at <." + std::string(node.text) + ">: " + what);
  }

  std::string_view name_;
};

}  // namespace

utils::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view text,
                                           const LandingPageConfig& data) {
  auto nodes = Parser(name, text).Parse();
  if (!nodes) return nodes.Error();
  std::string out;
  if (auto status = Executor(name).Run(*nodes, Scope{&data, nullptr}, out); !status.Ok()) {
    return status.Error();
  }
  return out;
}

}  // namespace detail

utils::Result<LandingPageHandler> LandingPageHandler::Create(const std::string& css,
                                                             const std::string& name,
                                                             const std::vector<LandingPageLinks>& links,
                                                             const std::string& version) {
  // The arguments are copied into `data`, which lives only for this render; the handler keeps only
  // the rendered text.
  LandingPageConfig data{
      css.empty() ? std::string(DefaultLandingPageCSS()) : css,
      name,
      links,
      version,
  };
  auto page = detail::ExecuteTemplate("landingPage", detail::LandingPageTemplate(), data);
  if (!page) return page.Error();
  return LandingPageHandler(std::move(*page));
}

void LandingPageHandler::Serve(const HttpRequest& req, HttpResponse& res) const {
  // Only the exact path "/" gets the page, so "/index.html" handed over by the router ends here as
  // a 404.
  if (req.path != "/") {
    PlainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.SetContent(page_, "text/html; charset=UTF-8");
}

// The icon bytes are taken once at construction and reused for every reply.
Favicon::Favicon() : body_(assets::FaviconIco()) {}

void Favicon::Serve(const HttpRequest&, HttpResponse& res) const {
  res.status = 200;
  res.SetContent(body_, "image/x-icon");
}

}  // namespace server
