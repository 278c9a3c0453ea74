// The reference encoders the decoding tests compress with: zlib and brotli themselves, so a decoder is
// checked against what real senders make. Test thread only.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tapline::http::testing {

// ZlibDeflate and RawDeflate are the two forms the "deflate" coding arrives in: with the zlib
// header and checksum, and without them.
enum class Coding { Gzip, ZlibDeflate, RawDeflate, Brotli };

// Compresses in a single call at level 1. It throws on any failure, so a test stops instead of
// decoding a broken reference.
inline std::string Encode(std::string_view in, Coding coding) {
  std::string out;
  if (coding == Coding::Brotli) {
    // The worst-case size lets one BrotliEncoderCompress call hold all output. size is then
    // overwritten with the bytes actually written.
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    out.resize(size);
    if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
      throw std::runtime_error("brotli encoder failed");
    }
    out.resize(size);
    return out;
  }
  // 16 + MAX_WBITS asks zlib for a gzip wrapper, MAX_WBITS for a zlib wrapper, and a negative
  // value for raw deflate.
  const int windowBits = coding == Coding::Gzip ? 16 + MAX_WBITS : coding == Coding::ZlibDeflate ? MAX_WBITS : -MAX_WBITS;
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is the worst case, so one deflate call with Z_FINISH can end the stream.
  // Otherwise it returns without Z_STREAM_END and the check below throws.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&zs, Z_FINISH);
  // Trimmed to total_out before deflateEnd releases the stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace tapline::http::testing
