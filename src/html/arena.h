#pragma once

// Internal to the html module: the memory the HTML parser works in.

#include <cstddef>

namespace html::detail {

// Every block the parser allocates, linked so that the whole lot can be
// released with one flat loop. The parser's own tree destructor walks the
// tree recursively and overflows the stack on deeply nested documents, so the
// tree is never handed back to it: destroying the arena frees it instead.
// Not thread-safe; one parse uses one arena.
class ParseArena {
 public:
  explicit ParseArena(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // A block of `size` bytes aligned for any type, or null when the budget
  // would be exceeded or the system has no memory left.
  void* Allocate(std::size_t size) noexcept;
  // Releases a block from Allocate; null is ignored.
  void Release(void* block) noexcept;

  std::size_t LiveBytes() const { return live_bytes_; }

 private:
  struct alignas(alignof(std::max_align_t)) Header {
    Header* prev;
    Header* next;
    std::size_t size;
  };

  Header* head_ = nullptr;
  std::size_t live_bytes_ = 0;
  std::size_t max_bytes_;
};

}  // namespace html::detail
