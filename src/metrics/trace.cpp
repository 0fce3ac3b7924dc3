/*
 * Builds the debug record of one collection as logfmt lines: Note stamps each line with the
 * milliseconds since the Trace was made, quotes the message and any field value that is not a
 * plain word, and appends it under the mutex. Text joins the lines under the same mutex.
 */
#include "metrics/trace.h"

#include <cstdio>

#include "utils/quote.h"

namespace metrics {
namespace {

// Bare when it is a plain word, quoted otherwise.
std::string Value(std::string_view v) {
  // An empty value starts as not plain, so it goes through Quote rather than leaving nothing after
  // the '='.
  bool plain = !v.empty();
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '"' || c == '=' || c == '\\') {
      plain = false;
      break;
    }
  }
  return plain ? std::string(v) : utils::Quote(v);
}

}  // namespace

Trace::Trace() : start_(std::chrono::steady_clock::now()) {}

void Trace::Note(std::string_view message, const Fields& fields) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  char at[48];
  // Whole microseconds over 1000 give milliseconds to three places: 1234567 µs prints
  // "at=1234.567ms msg=".
  std::snprintf(at, sizeof at, "at=%.3fms msg=", static_cast<double>(since.count()) / 1000);
  std::string line = at;
  line += utils::Quote(message);
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    line += Value(v);
  }
  line += '\n';
  // The line is built before locking, so only the append is serialized between threads.
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

std::string Trace::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const auto& l : lines_) text += l;
  return text;
}

}  // namespace metrics
