// The eight-byte tests against a byte-by-byte answer: every byte value at
// every position, beside neighbours that would carry a borrow into it.

#include "utils/words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Words, EveryByteAtEveryPositionAgreesWithTheByteByByteAnswer) {
  // Neighbours: plain text, zero bytes (a borrow into the next byte) and
  // high bytes.
  for (const char fill : {'a', '\0', '\xFF', '\x20', '\x80'}) {
    for (int at = 0; at < 8; ++at) {
      for (int v = 0; v < 256; ++v) {
        std::string bytes(8, fill);
        bytes[at] = static_cast<char>(v);
        const std::uint64_t w = utils::LoadWord(bytes.data());
        bool below = false, quote = false, high = false;
        for (const char c : bytes) {
          below |= static_cast<unsigned char>(c) < 0x20;
          quote |= c == '"';
          high |= static_cast<unsigned char>(c) >= 0x80;
        }
        ASSERT_EQ(utils::WordHasByteBelow(w, 0x20), below) << int(fill) << " " << at << " " << v;
        ASSERT_EQ(utils::WordHasByte(w, '"'), quote) << int(fill) << " " << at << " " << v;
        ASSERT_EQ(utils::WordHasHighByte(w), high) << int(fill) << " " << at << " " << v;
      }
    }
  }
}

}  // namespace
