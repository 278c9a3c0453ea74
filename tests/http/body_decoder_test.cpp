/*
 * Checks the HTTP body decoders against data made by the real zlib and brotli encoders. Content
 * codings named in a header value are undone in reverse of the order they were applied. Damaged or
 * cut data gives an error along with whatever decoded before it, and output stops at
 * kDecodedBytesLimit. Chunked framing is removed with a named error for each fault, DecodeBody
 * combines both steps from a message's headers, and ClassifyBody picks text or binary. Each test
 * walks a case table through one call and streams the case name into every expectation, so a
 * failure names its case.
 */
#include "http/body_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/http/encoders.h"

namespace tapline::http {
namespace {

using testing::Coding;
using testing::Encode;

// Text and random bytes, larger than one step of the decoders' output so that they go round their loops.
std::string Sample() {
  // With the fixed seed 7 the sample is the same on every run, so a failure reproduces. The 3000
  // text lines are about 95,000 compressible bytes, and the 300,000 random bytes barely compress,
  // for roughly 395,000 bytes in all.
  std::string sample;
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) sample += "line " + std::to_string(i) + ": the quick brown fox\r\n";
  // Only the low byte of each 32-bit draw is kept.
  for (int i = 0; i < 300000; ++i) sample += static_cast<char>(random() & 0xff);
  return sample;
}

// One Content-Encoding value paired with the encoders that produce it. The decoder must undo them
// from last to first.
struct CodingCase {
  const char* header;             // the Content-Encoding value
  std::vector<Coding> applied;    // in the order the sender applied them
};

TEST(HttpBodyDecoder, EveryCodingRoundTripsThroughTheLibrariesEncoders) {
  const std::string sample = Sample();
  // Covers names in any letter case, both forms "deflate" arrives in (zlib-wrapped and raw),
  // stacked codings, and spaces and identity entries inside a list, which add no step. Identity
  // alone must leave the bytes unchanged.
  const CodingCase cases[] = {
      {"gzip", {Coding::Gzip}},
      {"X-GZIP", {Coding::Gzip}},
      {"deflate", {Coding::ZlibDeflate}},
      {"deflate", {Coding::RawDeflate}},
      {"br", {Coding::Brotli}},
      {"gzip, br", {Coding::Gzip, Coding::Brotli}},
      {"deflate,identity ,  gzip", {Coding::RawDeflate, Coding::Gzip}},
      {"identity", {}},
  };
  for (const CodingCase& c : cases) {
    std::string encoded = sample;
    // Encodes in the order applied, so for "gzip, br" brotli wraps the gzip output.
    for (Coding coding : c.applied) encoded = Encode(encoded, coding);
    const Decoded decoded = DecodeCodings(encoded, c.header);
    EXPECT_EQ(decoded.error, "") << c.header;
    EXPECT_FALSE(decoded.truncated) << c.header;
    // Comparing with == inside EXPECT_TRUE prints only the size on failure, not two strings of
    // hundreds of kilobytes.
    EXPECT_TRUE(decoded.bytes == sample) << c.header << ": " << decoded.bytes.size() << " bytes";
  }
}

TEST(HttpBodyDecoder, GzipMembersOneAfterAnotherDecodeAsOneBody) {
  // Two complete gzip members end to end. The decoder has to start a new member after the first
  // one's trailer instead of reporting bytes after the gzip data.
  const std::string encoded = Encode("first member, ", Coding::Gzip) + Encode("second member", Coding::Gzip);
  const Decoded decoded = DecodeCodings(encoded, "gzip");
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.bytes, "first member, second member");
}

TEST(HttpBodyDecoder, DamagedCompressedDataIsAnErrorWithWhatDecodedBeforeIt) {
  const std::string sample = Sample();
  const std::string gzip = Encode(sample, Coding::Gzip);
  const std::string br = Encode(sample, Coding::Brotli);
  std::string flipped = gzip;
  // XOR with 0x55 flips four bits of the middle byte. Nothing before the damage is required to
  // survive, so that case expects zero bytes.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  struct Case {
    const char* name;
    std::string input;
    const char* codings;
    std::string errorStart;
    std::size_t atLeast;  // of the sample's first bytes decoded before the damage
  } cases[] = {
      {"not gzip", "plain text", "gzip", "gzip data is corrupt", 0},
      {"gzip cut in half", gzip.substr(0, gzip.size() / 2), "gzip", "gzip data ends early", 100000},
      {"gzip with a flipped byte", flipped, "gzip", "gzip data is corrupt", 0},
      {"gzip with bytes after it", gzip + "junk", "gzip", "4 bytes after the gzip data", sample.size()},
      {"br cut in half", br.substr(0, br.size() / 2), "br", "br data ends early", 100000},
      {"not br", std::string(64, '\xff'), "br", "br data is corrupt", 0},
      {"unknown coding", sample, "zstd", "unsupported coding zstd", sample.size()},
  };
  // Only the start of each error is compared, so a message may carry detail after it. "junk" is 4
  // bytes, so that case must name 4 trailing bytes and still return the whole sample. An unknown
  // coding returns its input unchanged beside the error.
  for (const Case& c : cases) {
    const Decoded decoded = DecodeCodings(c.input, c.codings);
    EXPECT_EQ(decoded.error.substr(0, c.errorStart.size()), c.errorStart) << c.name << ": " << decoded.error;
    EXPECT_FALSE(decoded.truncated) << c.name;
    // ASSERT first, so the prefix compare below never reads past a short result.
    ASSERT_GE(decoded.bytes.size(), c.atLeast) << c.name;
    EXPECT_TRUE(decoded.bytes.compare(0, c.atLeast, sample, 0, c.atLeast) == 0) << c.name;
  }
}

TEST(HttpBodyDecoder, DecompressionBombStopsAtTheLimitWithoutGrowingPastIt) {
  // The zeros run 16 MiB past the limit. Because zeros compress so well, the gzip stays under 1
  // MiB (asserted below), so a small body must not expand without bound.
  const std::string zeros(kDecodedBytesLimit + 16 * 1024 * 1024, '\0');
  const std::string gzip = Encode(zeros, Coding::Gzip);
  // Brotli around gzip: the limit has to hold for the inner decoder fed by the outer one as well.
  const std::string brOverGzip = Encode(gzip, Coding::Brotli);
  const std::pair<const char*, const std::string*> cases[] = {
      {"gzip", &gzip}, {"gzip, br", &brOverGzip}};
  for (const auto& [codings, encoded] : cases) {
    ASSERT_LT(encoded->size(), 1024u * 1024u) << codings;
    const Decoded decoded = DecodeCodings(*encoded, codings);
    EXPECT_EQ(decoded.error, "") << codings;
    // Reaching the limit is reported as truncation, not as an error.
    EXPECT_TRUE(decoded.truncated) << codings;
    EXPECT_EQ(decoded.bytes.size(), kDecodedBytesLimit) << codings;
    // The output buffer never grew past the limit plus one byte, so a bomb cannot make the decoder
    // reserve more memory than the limit.
    EXPECT_LE(decoded.bytes.capacity(), kDecodedBytesLimit + 1) << codings;
    EXPECT_EQ(decoded.bytes.find_first_not_of('\0'), std::string::npos) << codings;
  }
}

// complete says whether raw is the whole body. Only when it is false does a stream that stops
// early count as truncated instead of an error. Errors keep the bytes decoded before the fault.
// "10000000000000000" is 2^64, one past what 64 bits hold.
TEST(HttpChunkedCoding, ChunkStreamsDecodeOrNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string raw;
    bool complete;
    std::string bytes;
    std::string error;
    bool truncated;
  } cases[] = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world", "", false},
      {"extensions", "5;name=value\r\nhello\r\n6 ; a=\"q;x\"\r\n world\r\n0;last\r\n\r\n", true, "hello world", "", false},
      {"trailers", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", true, "hello", "", false},
      {"bare line feeds", "5\nhello\n0\n\n", true, "hello", "", false},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", "", false},
      {"size not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", true, "", "chunk size is not hexadecimal", false},
      {"junk after size", "5x\r\nhello\r\n0\r\n\r\n", true, "", "invalid character after chunk size", false},
      {"size too large", "10000000000000000\r\nx\r\n", true, "", "chunk size too large", false},
      {"data longer than size", "5\r\nhelloXX\r\n0\r\n\r\n", true, "hello", "chunk data not followed by CRLF", false},
      {"ends inside data", "5\r\nhel", true, "hel", "chunk stream ends inside a chunk", false},
      {"ends before last chunk", "5\r\nhello\r\n", true, "hello", "chunk stream ends inside a chunk size line", false},
      {"ends in trailers", "5\r\nhello\r\n0\r\nX: 1\r\n", true, "hello", "chunk stream ends inside its trailers", false},
      {"malformed trailer", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n", true, "hello", "malformed trailer line", false},
      {"bytes after the end", "5\r\nhello\r\n0\r\n\r\nGET", true, "hello", "3 bytes after the last chunk", false},
      {"kept only in part", "5\r\nhello\r\n5\r\nwor", false, "hellowor", "", true},
  };
  for (const Case& c : cases) {
    // Passing kDecodedBytesLimit as the bound keeps every case well below the output limit.
    const Decoded decoded = RemoveChunking(c.raw, kDecodedBytesLimit, c.complete);
    EXPECT_EQ(decoded.bytes, c.bytes) << c.name;
    EXPECT_EQ(decoded.error, c.error) << c.name;
    EXPECT_EQ(decoded.truncated, c.truncated) << c.name;
  }
}

// Splits bytes into pieces of chunk bytes, each with a size line that carries an extension, and
// ends with a zero chunk and one trailer. Decoders are thereby made to skip both. Empty input
// gives only the last chunk.
std::string Chunked(std::string_view bytes, std::size_t chunk) {
  std::string raw;
  char size[32];
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = bytes.substr(at, chunk);
    // %zx writes the size in lower-case hexadecimal, for example 1000 as "3e8".
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", piece.size());
    raw += size;
    raw.append(piece);
    raw += "\r\n";
  }
  return raw + "0\r\nTrailer: yes\r\n\r\n";
}

// The cases are chunking with a content coding, two Content-Encoding lines in different letter
// case that join in order (gzip, then br), gzip named as a transfer coding before chunked, and no
// Transfer-Encoding, where the raw bytes are the gzip data up to close. Chunk sizes of 1000, 4096
// and 70000 cut the compressed stream at different points.
TEST(HttpBodyDecoder, MessageBodyUndoesChunkingThenEveryCodingItsHeadersName) {
  const std::string sample = Sample();
  const std::string gzip = Encode(sample, Coding::Gzip);
  const std::string brOverGzip = Encode(gzip, Coding::Brotli);
  struct Case {
    const char* name;
    Headers headers;
    std::string raw;
  } cases[] = {
      {"chunked gzip", {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, Chunked(gzip, 1000)},
      {"content codings on two lines",
       {{"content-encoding", "gzip"}, {"Content-Encoding", "br"}, {"Transfer-Encoding", "chunked"}},
       Chunked(brOverGzip, 4096)},
      {"gzip as transfer coding", {{"Transfer-Encoding", "gzip, chunked"}}, Chunked(gzip, 70000)},
      {"gzip until close", {{"Content-Encoding", "gzip"}}, gzip},
  };
  for (const Case& c : cases) {
    Body body;
    body.Append(c.raw);
    const Decoded decoded = DecodeBody(body, c.headers);
    EXPECT_EQ(decoded.error, "") << c.name;
    EXPECT_FALSE(decoded.truncated) << c.name;
    EXPECT_TRUE(decoded.bytes == sample) << c.name;
  }
}

TEST(HttpBodyDecoder, BodyKeptOnlyInPartDecodesItsBeginningAsTruncated) {
  // A gzip body past the kept bound: the kept part decodes without an error and says it is not all.
  std::string text(kBodyKeptBytes + 1024 * 1024, '\0');
  std::mt19937 random(3);
  for (char& c : text) c = static_cast<char>(random() & 0xff);  // incompressible
  const std::string gzip = Encode(text, Coding::Gzip);
  ASSERT_GT(gzip.size(), kBodyKeptBytes);
  Body body;
  body.Append(gzip);
  ASSERT_TRUE(body.truncated);
  ASSERT_EQ(body.bytes.size(), kBodyKeptBytes);
  // wireSize counts every appended byte, including those not kept.
  EXPECT_EQ(body.wireSize, gzip.size());
  const Decoded decoded = DecodeBody(body, {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "identity"}});
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.truncated);
  // The kept compressed prefix must still yield a substantial decoded beginning, and every byte of
  // it must match the text.
  EXPECT_GT(decoded.bytes.size(), kBodyKeptBytes / 4);
  EXPECT_TRUE(decoded.bytes == text.substr(0, decoded.bytes.size()));
}

// A text media type, JSON or XML suffix gives Text when the bytes fit its charset. 0xE9 alone is
// invalid UTF-8, so it is Binary under utf-8 or no charset, but Text under ISO-8859-1. With no
// type or with octet-stream the bytes decide: printable text is Text, and NUL or BEL make it
// Binary.
TEST(HttpBodyKind, TextOrBinaryFollowsTheMediaTypeCharsetAndBytes) {
  struct Case {
    const char* contentType;
    std::string bytes;
    BodyKind kind;
  } cases[] = {
      {"text/html; charset=utf-8", "<p>caf\xc3\xa9</p>", BodyKind::Text},
      {"application/json", "{\"a\":1}", BodyKind::Text},
      {"application/problem+json", "{}", BodyKind::Text},
      {"image/svg+xml", "<svg/>", BodyKind::Text},
      {"text/javascript", "let a;", BodyKind::Text},
      {"text/plain; charset=\"ISO-8859-1\"", "caf\xe9", BodyKind::Text},
      {"text/plain; charset=utf-8", "caf\xe9", BodyKind::Binary},
      {"text/plain", "caf\xe9", BodyKind::Binary},
      {"", "plain words\r\n", BodyKind::Text},
      {"application/octet-stream", "plain words", BodyKind::Text},
      {"application/octet-stream", std::string("\x00\x01\x02", 3), BodyKind::Binary},
      {"image/png", "\x89PNG\r\n\x1a\n", BodyKind::Binary},
      {"", "bell\x07", BodyKind::Binary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyBody(c.bytes, c.contentType), c.kind) << c.contentType << " / " << c.bytes;
  }
}

}  // namespace
}  // namespace tapline::http
