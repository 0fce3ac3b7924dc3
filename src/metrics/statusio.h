#pragma once

// The Status.io reader: the front page's HTML, read through CSS selectors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/reading.h"
#include "utils/error.h"

namespace metrics {

// Bounds on the work one front page may cost, beyond the shape bounds of
// html/shape.h.
//
// Largest body read; a body that keeps arriving past it is refused.
constexpr std::size_t kMaxStatusIOBodyBytes = 10 * 1024 * 1024;
// Most memory and time the parser itself may take (a backstop: a page that
// passes the measurement stays far below both).
constexpr std::size_t kMaxHTMLParseMemory = 128 * 1024 * 1024;
constexpr std::chrono::seconds kMaxHTMLParseTime{2};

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
// more than the bounds above allow (or is still being parsed at `deadline`),
// or lists more than kMaxPageComponents components.
utils::Result<StatusIOPage> ReadStatusIOPage(std::string_view body,
                                             Deadline deadline = kNoDeadline);

// The engine's texts on the status code scale; texts compare exactly, letter
// case and every space included.
StatusCode StatusIOComponentStatus(std::string_view state);
StatusCode StatusIOOverallStatus(std::string_view description);

// Reads the front page at ctx.target. A page that arrives and cannot be read
// fails the read with ErrorKind::kParse.
utils::Result<PageReading> ReadStatusIO(const ReadContext& ctx);

}  // namespace metrics
