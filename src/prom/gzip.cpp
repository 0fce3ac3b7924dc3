/*
 * Compresses a buffer into one gzip member with zlib. It feeds the input in pieces of at most 1
 * MiB and drains the output through a 64 KiB stack buffer into a string. Deflater ties deflateEnd
 * to scope, so every return path releases the stream.
 */
#include "prom/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace prom {
namespace {

// Owns a deflate stream from a successful deflateInit2 to its deflateEnd.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (live_) deflateEnd(&zs_);
  }

  int Init() {
    // windowBits 15 + 16 asks zlib for the gzip wrapper instead of zlib's.
    int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY);
    // The destructor calls deflateEnd only for a stream that started.
    live_ = rc == Z_OK;
    return rc;
  }
  z_stream& Stream() { return zs_; }

 private:
  z_stream zs_{};
  bool live_ = false;
};

}  // namespace

utils::Result<std::string> Gzip(std::string_view data) {
  Deflater d;
  if (int rc = d.Init(); rc != Z_OK) {
    return utils::Error("gzip: cannot start compression (zlib error " +
                        std::to_string(rc) + ")");
  }
  z_stream& zs = d.Stream();
  std::string out;
  out.reserve(data.size() / 4 + 64);

  // zlib counts in uInt; feed large inputs in pieces.
  constexpr size_t kChunkIn = 1 << 20;
  char buf[1 << 16];
  size_t pos = 0;
  while (true) {
    // For empty input, take is 0 and last is already true on the first pass, so Z_FINISH still
    // writes the gzip header and trailer.
    size_t take = std::min(kChunkIn, data.size() - pos);
    bool last = pos + take == data.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(take);
    pos += take;
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      // A Z_BUF_ERROR that produced no output while finishing means deflate made no progress;
      // other Z_BUF_ERRORs let the loop continue.
      if (rc == Z_STREAM_ERROR ||
          (rc == Z_BUF_ERROR && zs.avail_out == sizeof buf && last)) {
        return utils::Error("gzip: compression failed");
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
  }
  return out;
}

}  // namespace prom
