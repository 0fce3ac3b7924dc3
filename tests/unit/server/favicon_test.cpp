/*
 * Checks the icon body that server::Favicon builds, byte by byte, against the icon file layout: a
 * 6-byte header, one 16-byte directory entry, a 40-byte bitmap header, 32×32 four-byte pixels,
 * then a 1-bit mask. The helper le reads little-endian fields, and ExpectFields runs it over a
 * table of named offsets, so a wrong field reports its name and offset. The layout constants fix
 * where each part starts, and the later tests check that the mask agrees with the alpha channel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "server/landing.h"

namespace {

// Little-endian fields of the icon file.
uint32_t le(const std::string& b, size_t at, size_t width) {
  // Byte i lands i*8 bits up; for example, the data size bytes A8 10 00 00 give 0xA8 + (0x10 << 8)
  // = 4264. at() throws on a short body instead of reading past it.
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(b.at(at + i))) << (8 * i);
  }
  return v;
}

struct Field {
  const char* name;
  size_t offset;
  size_t width;
  uint32_t want;
};

void ExpectFields(const std::string& bytes, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    EXPECT_EQ(le(bytes, f.offset, f.width), f.want) << f.name << " at " << f.offset;
  }
}

constexpr size_t kHeader = 6;
constexpr size_t kEntry = 16;
constexpr size_t kInfo = 40;
// 32 × 32 pixels at 4 bytes each gives 4096, the image size the bitmap header must state.
constexpr size_t kPixels = 32 * 32 * 4;
// Each mask row holds 32 one-bit entries, which is 4 bytes, so 32 rows give 128 bytes; 6 + 16 + 40
// + 4096 + 128 = 4286.
constexpr size_t kMask = 32 * 4;

TEST(Favicon, FileSize) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  EXPECT_EQ(b.size(), 4286u);
  EXPECT_EQ(kHeader + kEntry + kInfo + kPixels + kMask, 4286u);
}

TEST(Favicon, HeaderBytes) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  ASSERT_GE(b.size(), kHeader);
  // These are three 16-bit little-endian words: reserved 0, type 1 and an image count of 1.
  const unsigned char want[] = {0, 0, 1, 0, 1, 0};
  for (size_t i = 0; i < kHeader; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(b[i]), want[i]) << "byte " << i;
  }
}

TEST(Favicon, DirectoryEntry) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  ASSERT_EQ(b.size(), 4286u);
  // The data size is 40 + 4096 + 128 = 4264, and the data offset is 6 + 16 = 22, the first byte
  // after the header and the one entry.
  ExpectFields(b, {
                      {"width", 6, 1, 32},
                      {"height", 7, 1, 32},
                      {"colour count", 8, 1, 0},
                      {"reserved", 9, 1, 0},
                      {"planes", 10, 2, 1},
                      {"bits per pixel", 12, 2, 32},
                      {"data size", 14, 4, 4264},
                      {"data offset", 18, 4, 22},
                  });
}

TEST(Favicon, BitmapHeader) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  ASSERT_EQ(b.size(), 4286u);
  ExpectFields(b, {
                      {"header size", 22, 4, 40},
                      {"width", 26, 4, 32},
                      {"height (colour and mask)", 30, 4, 64},
                      {"planes", 34, 2, 1},
                      {"bits per pixel", 36, 2, 32},
                      {"compression", 38, 4, 0},
                      {"image size", 42, 4, 4096},
                      {"x pixels per metre", 46, 4, 8504},
                      {"y pixels per metre", 50, 4, 8504},
                      {"palette colours", 54, 4, 0},
                      {"important colours", 58, 4, 0},
                  });
}

// The mask follows the pixels and fills the rest of the file: 32 rows of
// 4 bytes, a set bit wherever the pixel is fully transparent.
TEST(Favicon, MaskMatchesTheAlpha) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  ASSERT_EQ(b.size(), 4286u);
  const size_t pixels = kHeader + kEntry + kInfo;
  const size_t mask = pixels + kPixels;
  EXPECT_EQ(b.size() - mask, 128u);
  int transparent = 0, opaque = 0;
  for (size_t row = 0; row < 32; ++row) {
    for (size_t col = 0; col < 32; ++col) {
      // Alpha is the fourth byte of each pixel; for example, row 1 col 9 is at pixels + (32 + 9) *
      // 4 + 3.
      unsigned char alpha = static_cast<unsigned char>(b[pixels + (row * 32 + col) * 4 + 3]);
      unsigned char byte = static_cast<unsigned char>(b[mask + row * 4 + col / 8]);
      // The leftmost column is the high bit: col 9 is in byte row*4 + 1, bit 6.
      bool masked = (byte >> (7 - col % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " col " << col;
      transparent += alpha == 0;
      opaque += alpha == 255;
    }
  }
  // A round picture: clear corners, a solid middle.
  EXPECT_GT(transparent, 0);
  // More than half of the 1024 pixels must be fully opaque.
  EXPECT_GT(opaque, 512);
}

TEST(Favicon, PictureHasSeveralColours) {
  const server::Favicon icon;
  const std::string& b = icon.Body();
  ASSERT_EQ(b.size(), 4286u);
  std::set<uint32_t> colours;
  for (size_t i = 0; i < kPixels; i += 4) {
    // Only fully opaque pixels count, and le reads just their first three colour bytes, so alpha
    // never splits one colour into two.
    if (static_cast<unsigned char>(b[kHeader + kEntry + kInfo + i + 3]) == 255) {
      colours.insert(le(b, kHeader + kEntry + kInfo + i, 3));
    }
  }
  EXPECT_GE(colours.size(), 5u);
}

}  // namespace
