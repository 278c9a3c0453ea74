#include "http/body_decoder.h"
#include "http/header_text.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace tapline::http {

namespace {

// Output grows by this much per library call: small enough not to overshoot the limit by much.
constexpr std::size_t kOutputStep = 256 * 1024;

// The items of a comma-separated list header in lower case, empty items left out.
std::vector<std::string> ListItems(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) items.push_back(Lower(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// Makes room for the next library call's output: at most one byte past the limit, so that output
// beyond it is seen without being kept.
std::size_t Grow(std::string& out, std::size_t limit) {
  assert(out.size() <= limit);
  const std::size_t room = std::min(kOutputStep, limit + 1 - out.size());
  // Doubling as a string does by itself (reserve too) could take twice the limit; a string reserved
  // from empty gets the capacity asked for, so it stays within the limit.
  if (out.size() + room > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::min(std::max(out.capacity() * 2, out.size() + room), limit + 1));
    bigger.append(out);
    out.swap(bigger);
  }
  out.resize(out.size() + room);
  return room;
}

// Cuts output that went past the limit; true when it did.
bool CutAtLimit(Decoded& result, std::size_t limit) {
  if (result.bytes.size() <= limit) return false;
  result.bytes.resize(limit);
  result.truncated = true;
  return true;
}

// gzip (windowBits 16 + 15, members one after another as gzip itself writes them), zlib-wrapped deflate
// (15) or raw deflate (-15).
Decoded Inflate(std::string_view in, int windowBits, const char* name, std::size_t limit, bool complete) {
  Decoded result;
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) {
    result.error = std::string(name) + ": could not start the decoder";
    return result;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> cleanup(&zs, inflateEnd);
  // The input is bounded by the kept and decoded limits, far below what zlib's counters hold.
  assert(in.size() <= UINT_MAX);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    const std::size_t used = result.bytes.size();
    const std::size_t room = Grow(result.bytes, limit);
    zs.next_out = reinterpret_cast<Bytef*>(result.bytes.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int status = inflate(&zs, Z_NO_FLUSH);
    result.bytes.resize(used + room - zs.avail_out);
    if (CutAtLimit(result, limit)) return result;
    if (status == Z_STREAM_END) {
      if (zs.avail_in == 0) return result;
      // Another gzip member follows: go on with it.
      if (windowBits > MAX_WBITS && zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
        inflateReset(&zs);
        continue;
      }
      result.error = std::to_string(zs.avail_in) + " bytes after the " + name + " data";
      return result;
    }
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR && zs.avail_in == 0) {
      if (complete) {
        result.error = std::string(name) + " data ends early";
      } else {
        result.truncated = true;
      }
      return result;
    }
    if (status == Z_NEED_DICT) {
      result.error = std::string(name) + " data needs a preset dictionary";
    } else {
      result.error = std::string(name) + " data is corrupt";
      if (zs.msg != nullptr) result.error += std::string(": ") + zs.msg;
    }
    return result;
  }
}

// A deflate body is meant to be zlib-wrapped, but servers send raw deflate too; the zlib header (method
// 8, its check bits) tells them apart.
Decoded InflateDeflate(std::string_view in, std::size_t limit, bool complete) {
  const bool zlibWrapped = in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
                           (static_cast<unsigned char>(in[0]) * 256 + static_cast<unsigned char>(in[1])) % 31 == 0;
  return Inflate(in, zlibWrapped ? MAX_WBITS : -MAX_WBITS, "deflate", limit, complete);
}

Decoded Unbrotli(std::string_view in, std::size_t limit, bool complete) {
  Decoded result;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) {
    result.error = "br: could not start the decoder";
    return result;
  }
  std::size_t availableIn = in.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
  for (;;) {
    const std::size_t used = result.bytes.size();
    const std::size_t room = Grow(result.bytes, limit);
    std::size_t availableOut = room;
    auto* nextOut = reinterpret_cast<std::uint8_t*>(result.bytes.data() + used);
    const BrotliDecoderResult status =
        BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    result.bytes.resize(used + room - availableOut);
    if (CutAtLimit(result, limit)) return result;
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availableIn > 0) result.error = std::to_string(availableIn) + " bytes after the br data";
        return result;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (complete) {
          result.error = "br data ends early";
        } else {
          result.truncated = true;
        }
        return result;
      case BROTLI_DECODER_RESULT_ERROR:
        result.error = std::string("br data is corrupt: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()));
        return result;
    }
    result.error = "br: unexpected decoder state";
    return result;
  }
}

}  // namespace

Decoded DecodeCodings(std::string_view bytes, std::string_view codings, std::size_t limit, bool complete) {
  const std::vector<std::string> items = ListItems(codings);
  Decoded result;
  result.bytes.assign(bytes.substr(0, std::min(bytes.size(), limit)));
  result.truncated = bytes.size() > limit;
  // The last coding listed was applied last, so it is undone first.
  for (auto coding = items.rbegin(); coding != items.rend(); ++coding) {
    // What an earlier step cut short is not whole input for the next one.
    const bool whole = complete && !result.truncated;
    Decoded step;
    if (*coding == "identity") {
      continue;
    } else if (*coding == "gzip" || *coding == "x-gzip") {
      step = Inflate(result.bytes, 16 + MAX_WBITS, "gzip", limit, whole);
    } else if (*coding == "deflate") {
      step = InflateDeflate(result.bytes, limit, whole);
    } else if (*coding == "br") {
      step = Unbrotli(result.bytes, limit, whole);
    } else {
      result.error = "unsupported coding " + *coding;
      return result;
    }
    step.truncated = step.truncated || result.truncated;
    result = std::move(step);
    if (!result.error.empty()) return result;
  }
  return result;
}

Decoded DecodeBody(const Body& body, const Headers& headers, std::size_t limit) {
  const bool complete = !body.truncated;
  std::vector<std::string> transfer = ListItems(JoinedHeader(headers, "Transfer-Encoding"));
  Decoded result;
  const bool chunked = !transfer.empty() && transfer.back() == "chunked";
  if (chunked) transfer.pop_back();
  if (chunked && !body.unchunked) {
    // A body with no bytes at all (the answer to HEAD, a 304) has no chunk stream to remove.
    if (body.bytes.empty() && complete) return result;
    result = RemoveChunking(body.bytes, limit, complete);
    if (!result.error.empty()) return result;
  } else {
    result.bytes.assign(body.bytes.substr(0, std::min(body.bytes.size(), limit)));
    result.truncated = !complete || body.bytes.size() > limit;
  }
  // Other transfer codings are applied before chunked; they are undone as content codings are.
  std::string codings = JoinedHeader(headers, "Content-Encoding");
  for (const std::string& coding : transfer) {
    if (!codings.empty()) codings += ", ";
    codings += coding;
  }
  if (codings.empty() || result.bytes.empty()) return result;
  const bool truncated = result.truncated;
  result = DecodeCodings(result.bytes, codings, limit, !truncated);
  result.truncated = result.truncated || truncated;
  return result;
}

}  // namespace tapline::http
