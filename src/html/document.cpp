#include "html/document.h"

#include <gumbo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <utility>

#include "html/arena.h"
#include "html/shape.h"
#include "html/text.h"
#include "html/tree.h"
#include "utils/ascii.h"

namespace html {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Index;
using detail::ParseArena;
using detail::Tree;

enum class StopReason : int { kNone = 0, kTime, kMemory };

// Stack for the parser's thread. The parser frees nodes it drops (a body
// replaced by a frameset) recursively, one frame per nesting level, and the
// nesting it can build is bounded by the memory budget; a page needs well over
// 100 bytes of parser memory per level, and a frame takes less than half of
// that, so half the memory budget always suffices. Only touched pages cost
// memory, but the address space is reserved up front, hence the cap: with
// memory budgets above twice the cap, very deep pages are no longer covered.
std::size_t ParserStackBytes(std::size_t max_memory_bytes) {
  constexpr std::size_t kMinStack = 16 * 1024 * 1024;
  constexpr std::size_t kMaxStack = 512 * 1024 * 1024;
  // Not std::clamp: it returns a reference, here to a temporary.
  const std::size_t half = max_memory_bytes / 2;
  return half < kMinStack ? kMinStack : half > kMaxStack ? kMaxStack : half;
}

// The state one parse shares between the caller, the parser thread and the
// allocation callbacks.
struct ParseJob {
  GumboOptions options = kGumboDefaultOptions;
  ParseArena* arena = nullptr;
  const char* input = nullptr;
  std::size_t size = 0;
  Clock::time_point deadline;
  unsigned allocations = 0;
  std::atomic<StopReason> stop{StopReason::kNone};
  GumboOutput* output = nullptr;
  std::jmp_buf escape;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Allocation callback. When a budget runs out it abandons the parse by
// jumping back to RunGumbo: a single token can cost quadratic time (a tag
// with many attributes is checked for duplicates pairwise), so waiting for
// the parser to reach the end of the token is not enough. Leaving the parser
// this way is safe because it keeps no state outside its own stack and the
// arena, and the arena frees everything it allocated. Nothing with a
// destructor may live in this frame.
void* GumboAllocate(void* userdata, std::size_t size) {
  auto* job = static_cast<ParseJob*>(userdata);
  // Reading the clock on every allocation would cost more than the parsing
  // of small nodes; every 64th is frequent enough.
  if ((++job->allocations & 63U) == 0 && Clock::now() >= job->deadline) {
    StopReason expected = StopReason::kNone;
    job->stop.compare_exchange_strong(expected, StopReason::kTime);
    std::longjmp(job->escape, 1);
  }
  void* block = job->arena->Allocate(size);
  if (block == nullptr) {
    StopReason expected = StopReason::kNone;
    job->stop.compare_exchange_strong(expected, StopReason::kMemory);
    std::longjmp(job->escape, 1);
  }
  return block;
}

void GumboRelease(void* userdata, void* block) {
  static_cast<ParseJob*>(userdata)->arena->Release(block);
}

void RunGumbo(ParseJob* job) {
  if (setjmp(job->escape) == 0) {
    job->output = gumbo_parse_with_options(&job->options, job->input, job->size);
  }
}

void* ParserThread(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  RunGumbo(job);
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->done = true;
  }
  job->cv.notify_one();
  return nullptr;
}

// The parser is told to stop by setting its stop-on-first-error option, which
// it reads after every token, but the option only takes effect once a token
// handler has failed, and it does not count a missing doctype as a failure.
// So an end tag goes before the first token that builds anything: right after
// a leading doctype, or, when there is none, in its place. In either position
// the parser drops the end tag as an error without touching the tree (without
// a doctype it first switches to quirks mode, as the first real token would
// have done). Returns the input to hand to the parser.
//
// A leading UTF-8 byte order mark is dropped too, as the standard's UTF-8
// decode step does; this parser would otherwise read it as text and move the
// head's elements into the body.
std::string ParserInput(std::string_view bytes) {
  constexpr std::string_view kGuard = "</vantel-parse-guard>";
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Skip what the parser's initial mode skips: white space and comments.
  std::size_t pos = 0;
  for (;;) {
    while (pos < bytes.size() && utils::IsHtmlSpace(bytes[pos])) ++pos;
    if (bytes.substr(pos, 4) != "<!--") break;
    pos = CommentEnd(bytes, pos);
  }
  std::size_t at = pos;
  if (utils::EqualFoldAscii(bytes.substr(pos, 9), "<!doctype")) {
    // Every doctype state ends the token at the first '>'.
    const std::size_t close = bytes.find('>', pos);
    at = close == std::string_view::npos ? bytes.size() : close + 1;
  }
  // Nothing follows (or an unclosed comment or doctype runs to the end, and
  // the guard would become part of it): there is nothing left to stop.
  if (at >= bytes.size()) return std::string(bytes);
  std::string input;
  input.reserve(bytes.size() + kGuard.size());
  input.append(bytes.substr(0, at));
  input.append(kGuard);
  input.append(bytes.substr(at));
  return input;
}

}  // namespace

utils::Result<Document> Document::Parse(std::string_view bytes) {
  return Parse(bytes, ParseLimits{});
}

utils::Result<Document> Document::Parse(std::string_view bytes, const ParseLimits& limits) {
  // The parser counts tokens and positions in 32 bits and aborts the process
  // past a billion tokens; the input bound keeps far away from both.
  constexpr std::size_t kHardMaxInput = std::size_t{1} << 30;
  const std::size_t max_input = std::min(limits.max_input_bytes, kHardMaxInput);
  if (bytes.size() > max_input) {
    return utils::Error("HTML document of " + std::to_string(bytes.size()) +
                        " bytes exceeds the limit of " + std::to_string(max_input) + " bytes");
  }
  if (limits.max_depth > 0 || limits.max_work > 0) {
    const std::size_t max_depth = limits.max_depth > 0 ? limits.max_depth : SIZE_MAX;
    const std::uint64_t max_work = limits.max_work > 0 ? limits.max_work : UINT64_MAX;
    const Shape shape = MeasureShape(bytes, max_depth, max_work);
    if (shape.depth > max_depth) {
      return utils::Error("HTML nests elements deeper than " + std::to_string(max_depth) +
                          " levels");
    }
    if (shape.work > max_work) return utils::Error("HTML markup too costly to parse");
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      limits.max_duration >= Clock::duration::max() - start.time_since_epoch()
          ? Clock::time_point::max()
          : start + limits.max_duration;
  if (limits.deadline && *limits.deadline < deadline) deadline = *limits.deadline;

  std::string input = ParserInput(bytes);
  auto arena = std::make_unique<ParseArena>(limits.max_memory_bytes);
  auto job = std::make_unique<ParseJob>();
  job->arena = arena.get();
  job->input = input.data();
  job->size = input.size();
  job->deadline = deadline;
  job->options.allocator = GumboAllocate;
  job->options.deallocator = GumboRelease;
  job->options.userdata = job.get();
  // Parse errors are of no use here, and recording them costs memory on
  // exactly the pages that have most.
  job->options.max_errors = 0;
  job->options.stop_on_first_error = false;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return utils::Error("HTML parser: cannot set up its thread");
  }
  pthread_attr_setstacksize(&attr, ParserStackBytes(limits.max_memory_bytes));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ParserThread, job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return utils::Error(std::string("HTML parser: cannot start its thread: ") + std::strerror(rc));
  }
  // Not a wait that lets another job run in this one's place (see
  // utils::Waiting): the parser works for this job, on its own stack.
  {
    std::unique_lock<std::mutex> lock(job->mu);
    if (!job->cv.wait_until(lock, deadline, [&] { return job->done; })) {
      // Most runaway parses allocate and are stopped by the allocation
      // callback; this catches the rest (a long run of text under a deep
      // stack of open elements costs quadratic time without allocating).
      // The parser reads the option as a plain bool after every token; the
      // store is atomic on our side, which is the most this C library allows.
      StopReason expected = StopReason::kNone;
      job->stop.compare_exchange_strong(expected, StopReason::kTime);
      std::atomic_ref<bool>(job->options.stop_on_first_error)
          .store(true, std::memory_order_relaxed);
      job->cv.wait(lock, [&] { return job->done; });
    }
  }
  pthread_join(thread, nullptr);

  switch (job->stop.load()) {
    case StopReason::kTime:
      return utils::Error("HTML parsing stopped: time limit reached");
    case StopReason::kMemory:
      return utils::Error("HTML parsing stopped: memory limit of " +
                          std::to_string(limits.max_memory_bytes) + " bytes reached");
    case StopReason::kNone:
      break;
  }
  if (job->output == nullptr) {
    return utils::Error("HTML parsing failed");
  }
  return Document(std::make_shared<const Tree>(std::move(arena), std::move(input), job->output));
}

Selection Document::Root() const {
  if (!tree_) return Selection();
  static const auto kRootList =
      std::make_shared<const Selection::IndexList>(Selection::IndexList{0});
  return Selection(tree_, kRootList, 0, 1);
}

Selection Selection::Find(std::string_view selector) const {
  auto parsed = Selector::Parse(selector);
  if (!parsed) return Selection(tree_, nullptr, 0, 0);
  return Find(*parsed);
}

Selection Selection::Find(const Selector& selector) const {
  if (!tree_ || Empty()) return Selection(tree_, nullptr, 0, 0);
  const auto matches = tree_->Matches(selector);
  const auto& elements = tree_->Elements();
  // The nodes are in document order, so a node inside the subtree of an
  // earlier one comes right after it and adds nothing: only the outermost
  // nodes are searched, and their subtrees are disjoint and ordered, which
  // keeps the result ordered and free of repeats.
  auto slice = [&](Index root) {
    const auto first = std::lower_bound(matches->begin(), matches->end(), root + 1);
    const auto last = std::lower_bound(first, matches->end(), elements[root].end);
    return std::make_pair(static_cast<std::size_t>(first - matches->begin()),
                          static_cast<std::size_t>(last - matches->begin()));
  };
  std::vector<std::pair<std::size_t, std::size_t>> slices;
  Index covered_end = 0;
  for (std::size_t i = begin_; i < end_; ++i) {
    const Index node = (*nodes_)[i];
    if (node < covered_end) continue;
    covered_end = elements[node].end;
    const auto s = slice(node);
    if (s.first != s.second) slices.push_back(s);
  }
  if (slices.empty()) return Selection(tree_, nullptr, 0, 0);
  if (slices.size() == 1) {
    return Selection(tree_, matches, slices[0].first, slices[0].second);
  }
  auto joined = std::make_shared<IndexList>();
  for (const auto& [first, last] : slices) {
    joined->insert(joined->end(), matches->begin() + static_cast<std::ptrdiff_t>(first),
                   matches->begin() + static_cast<std::ptrdiff_t>(last));
  }
  const std::size_t n = joined->size();
  return Selection(tree_, std::move(joined), 0, n);
}

Selection Selection::At(std::size_t i) const {
  if (i >= Size()) return Selection(tree_, nullptr, 0, 0);
  return Selection(tree_, nodes_, begin_ + i, begin_ + i + 1);
}

std::string Selection::Text(std::size_t max_bytes) const {
  std::string out;
  if (!tree_) return out;
  const auto& elements = tree_->Elements();
  const auto& texts = tree_->Texts();
  for (std::size_t i = begin_; i < end_; ++i) {
    const detail::ElementEntry& e = elements[(*nodes_)[i]];
    for (std::uint32_t t = e.text_begin; t < e.text_end; ++t) {
      const std::string_view piece = texts[t];
      if (piece.size() > max_bytes - out.size()) {
        // Every piece is whole UTF-8, so a character boundary of the piece
        // is one of the joined text.
        out.append(CutUtf8(piece, max_bytes - out.size()));
        return out;
      }
      out.append(piece);
    }
  }
  return out;
}

std::optional<std::string> Selection::Attr(std::string_view name) const {
  if (!tree_ || Empty()) return std::nullopt;
  const GumboNode* node = tree_->Elements()[(*nodes_)[begin_]].node;
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) {
    return std::nullopt;
  }
  const GumboElement& el = node->v.element;
  const bool fold = el.tag_namespace == GUMBO_NAMESPACE_HTML;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    const std::string_view attr_name(a->name);
    if (fold ? utils::EqualFoldAscii(attr_name, name) : attr_name == name) {
      return std::string(a->value);
    }
  }
  return std::nullopt;
}

std::string Selection::Name() const {
  if (!tree_ || Empty()) return std::string();
  return std::string(tree_->Elements()[(*nodes_)[begin_]].name);
}

}  // namespace html
