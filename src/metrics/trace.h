#pragma once

// What one collection did, told line by line for a reply that explains it
// (/probe?debug=true): the deadline, the engine answer and where it came
// from, each request with its outcome, and how the page read. Notes may come
// from several threads (detection's probes run on their own).

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

class Trace {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // One line: the time since the trace began, `message` and the fields, in
  // logfmt. Texts from outside are quoted, so a line stays one line.
  void Note(std::string_view message, const Fields& fields = {});

  // Every line so far, each ending in a newline.
  std::string Text() const;

 private:
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace metrics
