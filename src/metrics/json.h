#pragma once

// JSON documents from status pages, read leniently about their text: the
// parser refuses bytes that are not well-formed UTF-8 and \u escapes of lone
// surrogates, while a page with one broken name should still be read. Both
// become U+FFFD on the way in, a few bytes at a time, so the body is never
// copied.

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/error.h"

namespace metrics {
namespace detail {

// The body as the parser should see it.
class RepairedInput {
 public:
  explicit RepairedInput(std::string_view in) : in_(in) {}

  bool AtEnd() {
    if (pos_ == len_) Refill();
    return pos_ == len_;
  }
  const char& Current() const { return buf_[pos_]; }
  void Advance() { ++pos_; }

 private:
  void Refill();
  void Emit(std::string_view bytes);

  std::string_view in_;
  std::size_t at_ = 0;
  bool in_string_ = false;
  char buf_[12] = {};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class RepairedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  RepairedIterator() = default;  // the end
  explicit RepairedIterator(RepairedInput* in) : in_(in) {}

  const char& operator*() const { return in_->Current(); }
  RepairedIterator& operator++() {
    in_->Advance();
    return *this;
  }
  RepairedIterator operator++(int) {
    RepairedIterator old = *this;
    in_->Advance();
    return old;
  }
  friend bool operator==(const RepairedIterator& a, const RepairedIterator& b) {
    return a.AtEnd() == b.AtEnd();
  }

 private:
  bool AtEnd() const { return in_ == nullptr || in_->AtEnd(); }
  RepairedInput* in_ = nullptr;
};

// True when the body holds something the repair would change. Most pages
// hold nothing of the kind and are parsed straight from memory, several times
// faster than through the byte-at-a-time repair.
bool NeedsRepair(std::string_view body);

}  // namespace detail

// Documents nested deeper than this are refused before they are parsed:
// every level costs the readers that build a tree or keep a path memory, so
// a body of nothing but brackets would cost hundreds of bytes per byte.
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when arrays and objects in `body` (outside strings) nest deeper
// than `limit`. One pass, no allocation.
bool NestedDeeperThan(std::string_view body, std::size_t limit);

// A parse failure for a body nested deeper than kMaxJsonDepth; else ok.
utils::Status RefuseDeepNesting(std::string_view body);

// Runs the SAX parser over `body` as repaired. What the parser throws
// reaches the caller.
template <typename Sax>
bool SaxParseRepaired(std::string_view body, Sax* sax) {
  if (!detail::NeedsRepair(body)) return nlohmann::json::sax_parse(body.begin(), body.end(), sax);
  detail::RepairedInput input(body);
  return nlohmann::json::sax_parse(detail::RepairedIterator(&input), detail::RepairedIterator(),
                                   sax);
}

}  // namespace metrics
