/*
 * Gets each block from malloc behind a Header that links it into a doubly linked list. Release can
 * then unlink a block in constant time, and the destructor frees whatever remains in one flat
 * loop.
 */
#include "html/arena.h"

#include <cstdlib>

namespace html::detail {

ParseArena::~ParseArena() {
  while (head_ != nullptr) {
    Header* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* ParseArena::Allocate(std::size_t size) noexcept {
  const std::size_t total = size + sizeof(Header);
  // The budget counts headers. The first test catches size_t overflow, and the last avoids
  // overflowing the sum: with max 1000, live 900 and total 120, 900 > 880 fails.
  if (total < size || total > max_bytes_ || live_bytes_ > max_bytes_ - total) {
    return nullptr;
  }
  auto* h = static_cast<Header*>(std::malloc(total));
  if (h == nullptr) return nullptr;
  h->prev = nullptr;
  h->next = head_;
  h->size = total;
  if (head_ != nullptr) head_->prev = h;
  head_ = h;
  live_bytes_ += total;
  return h + 1;
}

void ParseArena::Release(void* block) noexcept {
  if (block == nullptr) return;
  Header* h = static_cast<Header*>(block) - 1;
  if (h->prev != nullptr) {
    h->prev->next = h->next;
  } else {
    head_ = h->next;
  }
  if (h->next != nullptr) h->next->prev = h->prev;
  live_bytes_ -= h->size;
  std::free(h);
}

}  // namespace html::detail
