#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html/selector.h"
#include "utils/error.h"

namespace html {

namespace detail {
class Tree;
}  // namespace detail

// Bounds on the work one parse may do. Pages come from anywhere, and the
// parser's cost is not linear on every input (deep nesting, reopened
// formatting elements, tags with many attributes), so each parse runs under a
// size, memory and time budget and fails cleanly when one runs out.
struct ParseLimits {
  // Largest input accepted.
  std::size_t max_input_bytes = 16 * 1024 * 1024;
  // Most memory the parser may hold at once (tree and working state). The
  // depth of the trees it can build grows with it, and the parser's thread
  // gets a stack sized for that depth up to a budget of 1 GiB; keep it there.
  std::size_t max_memory_bytes = 256 * 1024 * 1024;
  // Longest a parse may run.
  std::chrono::steady_clock::duration max_duration = std::chrono::seconds(5);
  // Absolute end, for callers that share one deadline across several steps;
  // the earlier of this and max_duration applies.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Bounds on the document's shape (html/shape.h), measured before parsing;
  // 0 leaves it unmeasured. A page past either is refused without being
  // parsed, long before it could exhaust the budgets above.
  std::size_t max_depth = 0;
  std::uint64_t max_work = 0;
};

class Selection;

// A parsed HTML document. Parsing follows the WHATWG algorithm (gumbo), so any
// bytes give a tree; element names are lower case and character references
// are decoded. The bytes are read as UTF-8 without conversion; ill-formed
// sequences become U+FFFD, so every text taken from the tree is valid UTF-8.
//
// Cheap to copy; selections share the tree and keep it alive.
class Document {
 public:
  // Parses `bytes` with the default limits.
  static utils::Result<Document> Parse(std::string_view bytes);
  // Parses `bytes`; fails only when a limit is reached.
  static utils::Result<Document> Parse(std::string_view bytes, const ParseLimits& limits);

  // The document node itself: queries from here see every element.
  Selection Root() const;

 private:
  explicit Document(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}

  std::shared_ptr<const detail::Tree> tree_;
};

// An ordered list of element nodes of one document, in document order, each
// once. Every query result has this form, so results of results do too.
//
// All operations are linear in the size of their input and output: a query
// costs the document size once per distinct selector, then a binary search
// per context node; the text of an element is a slice of one shared run of
// text nodes.
class Selection {
 public:
  // An empty selection that belongs to no document.
  Selection() = default;

  // The elements strictly below any node of this selection that match
  // `selector`, in document order, each once even when several nodes of this
  // selection contain it. An invalid selector gives an empty selection; use
  // Selector::Parse to see why.
  Selection Find(std::string_view selector) const;
  Selection Find(const Selector& selector) const;

  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  // The i-th node alone, or an empty selection when i is out of range.
  Selection At(std::size_t i) const;
  // At(0): the first match of a query, or an empty selection.
  Selection First() const { return At(0); }

  // Default bound on the size of Text(): the text of nested selected
  // elements repeats, so an unbounded result could grow with the square of
  // the document.
  static constexpr std::size_t kDefaultMaxTextBytes = 16 * 1024 * 1024;

  // The data of every text node below each node, in document order, node
  // after node, joined with nothing in between. Comments give no text, nor
  // does markup such as <br>. Empty for an empty selection. A result that
  // would exceed `max_bytes` is cut at the last whole UTF-8 character that
  // fits.
  std::string Text() const { return Text(kDefaultMaxTextBytes); }
  std::string Text(std::size_t max_bytes) const;

  // The value of attribute `name` of the first node (names compare ignoring
  // ASCII case on HTML elements, exactly on SVG and MathML ones), or none.
  std::optional<std::string> Attr(std::string_view name) const;

  // The local name of the first node ("div", "title", "foreignObject"), or
  // an empty text for an empty selection or the document node.
  std::string Name() const;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Selection;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Selection;

    Iterator() = default;
    Selection operator*() const { return sel_->At(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Selection;
    Iterator(const Selection* sel, std::size_t i) : sel_(sel), i_(i) {}
    const Selection* sel_ = nullptr;
    std::size_t i_ = 0;
  };
  // Iteration yields each node as a selection of its own.
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, Size()); }

 private:
  friend class Document;
  using IndexList = std::vector<std::uint32_t>;

  Selection(std::shared_ptr<const detail::Tree> tree, std::shared_ptr<const IndexList> nodes,
            std::size_t begin, std::size_t end)
      : tree_(std::move(tree)), nodes_(std::move(nodes)), begin_(begin), end_(end) {}

  std::shared_ptr<const detail::Tree> tree_;
  // A window [begin_, end_) of a shared, sorted list of element indices.
  std::shared_ptr<const IndexList> nodes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace html
