#include "prom/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

// Inflates a gzip member with zlib directly, independent of our deflate code.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 15];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

TEST(GzipTest, RoundTrip) {
  std::mt19937 rng(42);
  std::string random(3 << 20, '\0');  // crosses the 1 MiB input pieces
  for (char& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 20000; ++i) {
    repetitive += "statuspage_component{component=\"c" +
                  std::to_string(i % 37) + "\"} 1\n";
  }
  for (const std::string& in :
       {std::string(), std::string("x"), repetitive, random}) {
    auto zipped = prom::Gzip(in);
    ASSERT_TRUE(zipped.Ok());
    ASSERT_GE(zipped->size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*zipped), in);
  }
}

TEST(GzipTest, DefaultLevelCompressesRepetitiveText) {
  std::string in;
  for (int i = 0; i < 5000; ++i)
    in += "vantel_request_duration_seconds_bucket 1\n";
  auto zipped = prom::Gzip(in);
  ASSERT_TRUE(zipped.Ok());
  EXPECT_LT(zipped->size(), in.size() / 20);
  // Extra flags byte: 2 means best compression, 4 fastest; the default
  // level sets neither.
  EXPECT_EQ((*zipped)[8], 0);
}

}  // namespace
