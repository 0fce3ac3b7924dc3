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

bool isSpace(char c) { return utils::IsAsciiSpace(c); }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// ".Name" -> "Name"; empty when `ref` is not a dot and one identifier.
std::string_view fieldName(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '.') return {};
  std::string_view id = ref.substr(1);
  if (!(utils::IsAsciiAlpha(id[0]) || id[0] == '_')) return {};
  for (char c : id) {
    if (!(utils::IsAsciiAlnum(c) || c == '_')) return {};
  }
  return id;
}

struct Token {
  enum class Kind { Text, Action };
  Kind kind;
  std::string_view text;  // literal text, or the action's trimmed content
  int line;
};

struct Node {
  enum class Kind { Text, Field, Range };
  Kind kind;
  std::string_view text;  // literal text, or the field's name
  int line;
  std::vector<Node> body;  // of a range
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  utils::Result<std::vector<Node>> Parse() {
    if (auto status = tokenize(); !status.Ok()) return status.Error();
    size_t i = 0;
    std::vector<Node> nodes;
    if (auto status = parseList(i, nullptr, nodes); !status.Ok()) return status.Error();
    return nodes;
  }

 private:
  int lineAt(size_t offset) const {
    int line = 1;
    for (size_t i = 0; i < offset && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line;
    }
    return line;
  }

  utils::Error fail(int line, std::string_view what) const {
    return utils::Error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                        std::string(what));
  }

  void pushText(std::string_view text, size_t offset) {
    if (!text.empty()) tokens_.push_back({Token::Kind::Text, text, lineAt(offset)});
  }

  utils::Status tokenize() {
    size_t pos = 0;
    bool trimNext = false;
    while (true) {
      size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? open : open - pos);
      size_t textAt = pos;
      if (trimNext) {
        std::string_view trimmed = trimLeft(text);
        textAt += text.size() - trimmed.size();
        text = trimmed;
      }
      if (open == std::string_view::npos) {
        pushText(text, textAt);
        return {};
      }
      size_t inner = open + 2;
      bool dropBefore = inner + 1 < src_.size() && src_[inner] == '-' && isSpace(src_[inner + 1]);
      if (dropBefore) {
        text = trimRight(text);
        inner = inner + 1;
      }
      pushText(text, textAt);

      // A comment may hold "}}", so it ends only at "*/" and the closing
      // delimiter.
      size_t close;
      bool dropAfter = false;
      std::string_view content;
      size_t start = inner;
      while (start < src_.size() && isSpace(src_[start])) ++start;
      if (src_.substr(start, 2) == "/*") {
        size_t end = src_.find("*/", start + 2);
        if (end == std::string_view::npos) return fail(lineAt(open), "unclosed comment");
        size_t after = end + 2;
        while (after < src_.size() && isSpace(src_[after])) ++after;
        if (after > end + 2 && src_.substr(after, 3) == "-}}") {
          dropAfter = true;
          close = after + 1;
        } else if (src_.substr(after, 2) == "}}") {
          close = after;
        } else {
          return fail(lineAt(end), "comment ends before the closing delimiter");
        }
        content = src_.substr(start, end + 2 - start);
      } else {
        close = src_.find("}}", inner);
        if (close == std::string_view::npos) return fail(lineAt(open), "unclosed action");
        content = src_.substr(inner, close - inner);
        if (content.size() >= 2 && content.back() == '-' && isSpace(content[content.size() - 2])) {
          dropAfter = true;
          content.remove_suffix(1);
        }
      }
      tokens_.push_back({Token::Kind::Action, trim(content), lineAt(open)});
      trimNext = dropAfter;
      pos = close + 2;
    }
  }

  // Reads nodes into `out` until the end of the template or, inside a range
  // (`range` not null), until its {{end}}.
  utils::Status parseList(size_t& i, const Token* range, std::vector<Node>& out) {
    while (i < tokens_.size()) {
      const Token& tok = tokens_[i++];
      if (tok.kind == Token::Kind::Text) {
        out.push_back({Node::Kind::Text, tok.text, tok.line, {}});
        continue;
      }
      std::string_view action = tok.text;
      if (action.substr(0, 2) == "/*") continue;
      if (action == "end") {
        if (!range) return fail(tok.line, "unexpected {{end}}");
        return {};
      }
      if (action.substr(0, 5) == "range" && (action.size() == 5 || isSpace(action[5]))) {
        std::string_view ref = trim(action.substr(5));
        std::string_view field = fieldName(ref);
        if (field.empty()) {
          return fail(tok.line, "range needs a field to iterate over, got \"" + std::string(ref) +
                                    "\"");
        }
        Node node{Node::Kind::Range, field, tok.line, {}};
        if (auto status = parseList(i, &tok, node.body); !status.Ok()) return status;
        out.push_back(std::move(node));
        continue;
      }
      if (action.empty()) return fail(tok.line, "empty action");
      std::string_view field = fieldName(action);
      if (field.empty()) {
        return fail(tok.line, "unknown action \"{{" + std::string(action) + "}}\"");
      }
      out.push_back({Node::Kind::Field, field, tok.line, {}});
    }
    if (range) return fail(range->line, "{{range}} without {{end}}");
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Token> tokens_;
};

// What the template can see at one point: the page's data, or one link
// inside a range over the links.
struct Scope {
  const LandingPageConfig* page = nullptr;
  const LandingPageLinks* link = nullptr;

  const char* typeName() const { return link ? "LandingPageLinks" : "LandingPageConfig"; }
};

using Value = std::variant<std::monostate, std::string_view, const std::vector<LandingPageLinks>*>;

Value lookup(const Scope& scope, std::string_view field) {
  if (scope.link) {
    if (field == "Address") return std::string_view(scope.link->Address);
    if (field == "Text") return std::string_view(scope.link->Text);
    return {};
  }
  if (field == "CSS") return std::string_view(scope.page->CSS);
  if (field == "Name") return std::string_view(scope.page->Name);
  if (field == "Links") return &scope.page->Links;
  if (field == "Version") return std::string_view(scope.page->Version);
  return {};
}

class Executor {
 public:
  explicit Executor(std::string_view name) : name_(name) {}

  utils::Status Run(const std::vector<Node>& nodes, const Scope& scope, std::string& out) {
    for (const Node& node : nodes) {
      if (node.kind == Node::Kind::Text) {
        out.append(node.text);
        continue;
      }
      Value value = lookup(scope, node.text);
      if (std::holds_alternative<std::monostate>(value)) {
        return fail(node, "can't evaluate field " + std::string(node.text) + " in " +
                              scope.typeName());
      }
      if (node.kind == Node::Kind::Field) {
        if (auto* text = std::get_if<std::string_view>(&value)) {
          out.append(*text);
          continue;
        }
        return fail(node, "can't print ." + std::string(node.text) + ", a list");
      }
      auto* list = std::get_if<const std::vector<LandingPageLinks>*>(&value);
      if (!list) return fail(node, "range can't iterate over ." + std::string(node.text));
      for (const LandingPageLinks& link : **list) {
        if (auto status = Run(node.body, Scope{scope.page, &link}, out); !status.Ok()) {
          return status;
        }
      }
    }
    return {};
  }

 private:
  utils::Error fail(const Node& node, const std::string& what) const {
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

utils::Result<LandingPageHandler> NewLandingPage(const std::string& css, const std::string& name,
                                                 const std::vector<LandingPageLinks>& links,
                                                 const std::string& version) {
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

void LandingPageHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  if (req.path != "/") {
    PlainError(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_content(landingPage, "text/html; charset=UTF-8");
}

Favicon NewFavicon() { return Favicon(std::string(assets::FaviconIco())); }

void Favicon::ServeHTTP(const httplib::Request&, httplib::Response& res) const {
  res.status = 200;
  res.set_content(body, "image/x-icon");
}

}  // namespace server
