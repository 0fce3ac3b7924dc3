#pragma once

// The shape of a document as the HTML parser will build it, measured before
// it is parsed. The parser's time grows with the square of the element
// nesting and its memory with the number of elements, so a caller that parses
// pages from anywhere measures first and refuses what would cost too much
// (see ParseLimits::max_depth and max_work).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace html {

// Deepest element nesting a page of the wild needs, html and body included;
// browsers stop nesting at the same depth.
constexpr std::size_t kMaxDepth = 512;
// Most tree-building work worth doing for one page: the sum, over all tags,
// of the nesting at which each appears. A large real page needs well under a
// hundredth of it.
constexpr std::uint64_t kMaxWork = 100'000'000;

struct Shape {
  std::size_t depth = 0;   // deepest nesting, html and body included
  std::uint64_t work = 0;  // sum of the nesting at each tag
};

// Estimates the shape in one pass over the tags: void elements, raw-text
// elements, comments, implied end tags and foreign (SVG, MathML) content are
// accounted for. The estimate stops once `depth` passes `stop_depth` or
// `work` passes `stop_work`.
Shape MeasureShape(std::string_view html, std::size_t stop_depth = kMaxDepth,
                   std::uint64_t stop_work = kMaxWork);

}  // namespace html
