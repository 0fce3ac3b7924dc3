/*
 * Flattens a Gumbo parse tree into a vector of element entries in document order and answers
 * selector queries over it. Each entry records its parent, the end of its subtree, its run of text
 * pieces, its local name and its class and id values. The constructor takes ownership of the arena
 * and the input, which the parser's nodes point into, and builds the index once. Matches serves
 * each selector text from a mutex-guarded cache and computes a missing one in a single forward
 * pass.
 */
#include "html/tree.h"

#include <cstring>
#include <limits>
#include <utility>

#include "html/arena.h"
#include "html/text.h"
#include "utils/ascii.h"

namespace html::detail {
namespace {

// The tag name as the source spelled it: original_tag holds the whole tag
// ("<Foo bar=1>"); the name runs up to white space, '/' or '>'.
std::string_view RawTagName(const GumboElement& el) {
  std::string_view tag(el.original_tag.data == nullptr ? "" : el.original_tag.data,
                       el.original_tag.length);
  if (!tag.empty() && tag.front() == '<') tag.remove_prefix(1);
  // Both prefixes are stripped, so "<Foo bar=1>" and "</Foo>" both give "Foo".
  if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
  std::size_t n = 0;
  while (n < tag.size() && !utils::IsHtmlSpace(tag[n]) && tag[n] != '/' && tag[n] != '>') {
    ++n;
  }
  return tag.substr(0, n);
}

// The tokenizer's spelling of a raw tag name: ASCII lowered, NUL and
// ill-formed UTF-8 replaced by U+FFFD.
std::string TokenizedName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\0') {
      // NUL becomes the three UTF-8 bytes of U+FFFD; other bytes are lowered one at a time, so
      // non-ASCII bytes pass through unchanged.
      out += "\xEF\xBF\xBD";
    } else {
      out += utils::ToLowerAscii(c);
    }
  }
  // Repair runs only when some sequence is ill-formed; a valid name is returned as built.
  return IsValidUtf8(out) ? out : ToValidUtf8(out);
}

const char* FindAttribute(const GumboElement& el, const char* name) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Attributes in a namespace never match, even with the same name; among duplicates the first
    // one wins.
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::strcmp(a->name, name) == 0) {
      return a->value;
    }
  }
  return nullptr;
}

// Splits the class value on HTML white space and compares whole tokens, so "a-b c" has class "c"
// but not "a"; runs of spaces give no empty token.
bool HasClass(const char* attr, std::string_view cls) {
  std::string_view list(attr);
  std::size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && utils::IsHtmlSpace(list[pos])) ++pos;
    std::size_t end = pos;
    while (end < list.size() && !utils::IsHtmlSpace(list[end])) ++end;
    if (end > pos && list.substr(pos, end - pos) == cls) return true;
    pos = end;
  }
  return false;
}

// Only documents, elements and templates have children; every other node gives null, which
// BuildIndex treats as a leaf.
const GumboVector* ChildrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

}  // namespace

Tree::Tree(std::unique_ptr<ParseArena> arena, std::string input, const GumboOutput* output)
    : arena_(std::move(arena)), input_(std::move(input)) {
  BuildIndex(output);
}

Tree::~Tree() = default;

// SVG elements take Gumbo's case-adjusted name for their raw tag when it knows one; known tags
// otherwise use Gumbo's normalized name.
std::string_view Tree::LocalName(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const std::string_view raw = RawTagName(el);
    const GumboStringPiece piece{raw.data(), raw.size()};
    if (!raw.empty()) {
      if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) {
        return adjusted;
      }
    }
  }
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // Unknown tags get a tokenized copy of the raw name; owned_names_ is a deque, so views into
  // earlier names stay valid as it grows.
  owned_names_.push_back(TokenizedName(RawTagName(el)));
  return owned_names_.back();
}

// Flattens the tree in document order without recursion: documents may nest
// elements hundreds of thousands deep.
void Tree::BuildIndex(const GumboOutput* output) {
  struct Frame {
    const GumboNode* node;
    Index index;
    unsigned next_child;
  };
  std::vector<Frame> stack;
  // Entry 0 is the document node; its parent stays 0.
  elements_.push_back(ElementEntry{});
  elements_[0].node = output->document;
  stack.push_back({output->document, 0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = ChildrenOf(top.node);
    if (children != nullptr && top.next_child < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
      const Index parent = top.index;  // `top` dies on push_back below
      switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const auto idx = static_cast<Index>(elements_.size());
          ElementEntry e;
          e.node = child;
          e.parent = parent;
          // text_begin is the number of texts seen so far; text_end is set when this frame is
          // popped, so the run covers all text in the subtree.
          e.text_begin = static_cast<std::uint32_t>(texts_.size());
          e.name = LocalName(child);
          e.html = child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
          e.class_attr = FindAttribute(child->v.element, "class");
          e.id_attr = FindAttribute(child->v.element, "id");
          elements_.push_back(e);
          stack.push_back({child, idx, 0});
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          // Empty strings are skipped, so every entry in texts_ is non-empty.
          if (child->v.text.text != nullptr && child->v.text.text[0] != '\0') {
            texts_.emplace_back(child->v.text.text);
          }
          break;
        default:  // comments carry no text
          break;
      }
    } else {
      // All children are done and every descendant has been appended, so `end` is one past the
      // last of them.
      ElementEntry& e = elements_[top.index];
      e.end = static_cast<Index>(elements_.size());
      e.text_end = static_cast<std::uint32_t>(texts_.size());
      stack.pop_back();
    }
  }
}

bool MatchesCompound(const ElementEntry& e, const Selector::Compound& c) {
  // HTML elements are compared with the lowered selector name, foreign elements with the name as
  // written, since SVG names keep mixed case.
  if (!c.element.empty() && e.name != (e.html ? c.element_lower : c.element)) {
    return false;
  }
  for (const std::string& id : c.ids) {
    // Each id must equal the whole id value, so a compound with two different ids never matches.
    if (e.id_attr == nullptr || id != e.id_attr) return false;
  }
  for (const std::string& cls : c.classes) {
    if (e.class_attr == nullptr || !HasClass(e.class_attr, cls)) return false;
  }
  return true;
}

std::shared_ptr<const IndexList> Tree::ComputeMatches(const Selector& selector) const {
  auto out = std::make_shared<IndexList>();
  const auto& chain = selector.Compounds();
  if (chain.empty()) return out;
  const std::size_t last = chain.size() - 1;
  // reach[i]: how many leading compounds of the chain the path from the
  // root down to element i can satisfy, taking each as high up as possible
  // (greedy is optimal for matching a sequence along one path). An element
  // matches when its parent's path satisfies all but the last compound and
  // the element itself satisfies the last.
  std::vector<std::uint8_t> reach(last == 0 ? 0 : elements_.size(), 0);
  // Index 0, the document node, is skipped; parents precede children, so the parent's reach is
  // already final when a child is read.
  for (std::size_t i = 1; i < elements_.size(); ++i) {
    const ElementEntry& e = elements_[i];
    // With a single compound `reach` is empty and each element is tested on its own.
    if (last == 0) {
      if (MatchesCompound(e, chain[0])) out->push_back(static_cast<Index>(i));
      continue;
    }
    // Example: for "div p span", last is 2; an element inside div then p has above 2 and is tested
    // against span.
    const std::uint8_t above = reach[e.parent];
    if (above == last) {
      if (MatchesCompound(e, chain[last])) {
        out->push_back(static_cast<Index>(i));
      }
      // Once every leading compound is met, the count stays there for the whole subtree, so deeper
      // spans also match.
      reach[i] = above;
    } else {
      reach[i] = MatchesCompound(e, chain[above]) ? static_cast<std::uint8_t>(above + 1) : above;
    }
  }
  return out;
}

// The lock is released while computing; two threads may compute the same selector, and emplace
// keeps whichever entry landed first and returns it to both.
std::shared_ptr<const IndexList> Tree::Matches(const Selector& selector) const {
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = cache_.find(selector.Text());
    if (it != cache_.end()) return it->second;
  }
  auto matches = ComputeMatches(selector);
  std::lock_guard<std::mutex> lock(cache_mu_);
  return cache_.emplace(selector.Text(), std::move(matches)).first->second;
}

}  // namespace html::detail
