#pragma once

// Internal to the html module: the parsed tree, flattened for linear-time
// queries. Not for use outside src/html.

#include <gumbo.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html/selector.h"

namespace html::detail {

class ParseArena;

// Element index: a position in Tree::elements.
using Index = std::uint32_t;

// One element (or, at index 0, the document node). Elements are stored in
// document order (depth first, parent before children), so the elements
// below an element are exactly the indices (i, end), and the text below it is
// the run [text_begin, text_end) of Tree::texts.
struct ElementEntry {
  const GumboNode* node = nullptr;
  Index parent = 0;
  Index end = 0;
  std::uint32_t text_begin = 0;
  std::uint32_t text_end = 0;
  std::string_view name;             // local name: lower case, SVG's mixed case kept
  bool html = false;                 // in the HTML namespace
  const char* class_attr = nullptr;  // null when absent
  const char* id_attr = nullptr;     // null when absent
};

// Sorted element indices shared between selections without copying.
using IndexList = std::vector<Index>;

class Tree {
 public:
  Tree(std::unique_ptr<ParseArena> arena, std::string input, const GumboOutput* output);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::vector<ElementEntry>& Elements() const { return elements_; }
  const std::vector<std::string_view>& Texts() const { return texts_; }

  // Every element of the document that matches `selector`, in document
  // order. Computed once per selector text and then shared.
  std::shared_ptr<const IndexList> Matches(const Selector& selector) const;

 private:
  void BuildIndex(const GumboOutput* output);
  std::string_view LocalName(const GumboNode* node);
  std::shared_ptr<const IndexList> ComputeMatches(const Selector& selector) const;

  // Owns every byte the parser allocated, the output included.
  std::unique_ptr<ParseArena> arena_;
  // Kept because the parser's nodes point into it (original text spans).
  std::string input_;
  std::vector<ElementEntry> elements_;
  std::vector<std::string_view> texts_;
  std::deque<std::string> owned_names_;

  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const IndexList>> cache_;
};

// Matching of one compound against one element.
bool MatchesCompound(const ElementEntry& e, const Selector::Compound& c);

}  // namespace html::detail
