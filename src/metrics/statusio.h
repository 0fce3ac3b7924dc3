#pragma once

// The Status.io reader: the front page's HTML, read through CSS selectors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace metrics {

// Bounds on the work one front page may cost. The HTML parser's time grows
// with the square of the element nesting, and its memory with the number of
// elements, so a page is measured before it is parsed and refused when it
// would cost too much.
//
// Deepest element nesting accepted, html and body included; browsers stop
// nesting at the same depth.
constexpr std::size_t kMaxHTMLDepth = 512;
// Most tree-building work accepted: the sum, over all tags, of the nesting at
// which each appears. A large real page needs well under a hundredth of it.
constexpr std::uint64_t kMaxHTMLWork = 100'000'000;
// Largest body read; a body that keeps arriving past it is refused.
constexpr std::size_t kMaxStatusIOBodyBytes = 10 * 1024 * 1024;
// Most memory and time the parser itself may take (a backstop: a page that
// passes the measurement stays far below both).
constexpr std::size_t kMaxHTMLParseMemory = 128 * 1024 * 1024;
constexpr std::chrono::seconds kMaxHTMLParseTime{2};

// The shape of a document as the HTML parser will build it, estimated in one
// pass over the tags: void elements, raw-text elements, comments, implied end
// tags and foreign (SVG, MathML) content are accounted for. The estimate stops
// once `depth` passes `stopDepth` or `work` passes `stopWork`.
struct HTMLShape {
  std::size_t depth = 0;   // deepest nesting, html and body included
  std::uint64_t work = 0;  // sum of the nesting at each tag
};
HTMLShape MeasureHTMLShape(std::string_view html, std::size_t stopDepth = kMaxHTMLDepth,
                           std::uint64_t stopWork = kMaxHTMLWork);

// What the reader takes from a Status.io front page. Texts are as the page
// has them, except that component names are trimmed of white space.
struct StatusIOPage {
  struct Component {
    std::string name;
    std::string state;
  };
  std::string service;
  std::vector<Component> components;
  std::string overall;
};

// Parses a front page and picks its parts. Fails only on a page that costs
// more than the bounds above allow, or lists more than kMaxPageComponents
// components.
utils::Result<StatusIOPage> ReadStatusIOPage(std::string_view body);

// The engine's texts on the status code scale; texts compare exactly, letter
// case and every space included.
int statusIOToMetricValue(std::string_view state);
int pageDescriptionToMetricValue(std::string_view description);

}  // namespace metrics
