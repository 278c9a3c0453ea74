// The answer reader on any server stream: fed whole or cut in two at a point the input chooses, it must
// report the same answers, and every offset it reports lies inside the stream.
//
// Input: bytes 0-1 choose the cut; byte 2 the kinds of the first four requests (two bits each: other,
// HEAD, CONNECT, none); byte 3 whether the stream ends after it; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/response_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/http/event_text.h"

namespace {

using tapline::http::RequestKind;
using tapline::http::ResponseEvent;
using tapline::http::ResponseReader;

std::vector<ResponseEvent> Run(std::string_view stream, std::size_t cut, std::uint8_t kinds, bool finish) {
  ResponseReader reader;
  for (int i = 0; i < 4; ++i) {
    static constexpr int kNone = 3;
    int kind = (kinds >> (2 * i)) & 3;
    if (kind != kNone) reader.RequestSent(static_cast<RequestKind>(kind));
  }
  std::vector<ResponseEvent> events;
  reader.Feed(stream.data(), cut, events);
  reader.Feed(stream.data() + cut, stream.size() - cut, events);
  FUZZ_CHECK(reader.Fed() == stream.size(), "%llu fed of %zu", static_cast<unsigned long long>(reader.Fed()),
             stream.size());
  if (finish) reader.Finish(events);
  return tapline::test::JoinBodyPieces(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);
  std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (stream.size() + 1);
  bool finish = (data[3] & 1) != 0;
  std::vector<ResponseEvent> whole = Run(stream, stream.size(), data[2], finish);
  std::vector<ResponseEvent> split = Run(stream, cut, data[2], finish);
  FUZZ_CHECK(whole == split, "%zu events whole, %zu cut at %zu", whole.size(), split.size(), cut);
  std::uint64_t last = 0;
  for (const ResponseEvent& e : whole) {
    if (const auto* h = std::get_if<tapline::http::ResponseHead>(&e)) {
      FUZZ_CHECK(h->offset >= last && h->offset < h->headerEnd && h->headerEnd <= stream.size(), "head out of place");
      last = h->headerEnd;
    } else if (const auto* b = std::get_if<tapline::http::BodyPiece>(&e)) {
      FUZZ_CHECK(b->offset >= last && b->length > 0 && b->offset + b->length <= stream.size(), "body out of place");
      last = b->offset + b->length;
    } else if (const auto* m = std::get_if<tapline::http::MessageEnd>(&e)) {
      FUZZ_CHECK(m->end >= last && m->end <= stream.size(), "end out of place");
      last = m->end;
    } else if (const auto* p = std::get_if<tapline::http::Passthrough>(&e)) {
      FUZZ_CHECK(p->offset <= stream.size(), "passthrough past the stream");
    }
  }
  return 0;
}
