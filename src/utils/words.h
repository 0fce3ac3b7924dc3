#pragma once

// Tests on eight bytes at once, for scans that pass over long runs of plain
// text a word at a time. Each test answers whether any byte of the word has
// the property; it never answers no wrongly, and which byte it is must be
// found byte by byte.

#include <cstdint>
#include <cstring>

namespace utils {

inline constexpr std::uint64_t kWordOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kWordHighs = 0x8080808080808080ULL;

// The eight bytes at `p`, in memory order, whatever their alignment.
inline std::uint64_t LoadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether a byte of `w` is below `n` (at most 0x80).
constexpr bool WordHasByteBelow(std::uint64_t w, unsigned char n) {
  return ((w - kWordOnes * n) & ~w & kWordHighs) != 0;
}

// Whether a byte of `w` equals `c`.
constexpr bool WordHasByte(std::uint64_t w, char c) {
  return WordHasByteBelow(w ^ (kWordOnes * static_cast<unsigned char>(c)), 1);
}

// Whether a byte of `w` is at or above 0x80.
constexpr bool WordHasHighByte(std::uint64_t w) { return (w & kWordHighs) != 0; }

}  // namespace utils
