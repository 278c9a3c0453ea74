// The request reader on any client stream: fed whole or cut in two at a point the input chooses, it must
// report the same requests; every offset it reports lies inside the stream, a Host line to replace is
// one and was never let through, and what it holds back stays within its bound.
//
// Input: bytes 0-1 choose the cut; byte 2 the final statuses given after the stream (two bits each, for
// up to four requests: 200, 101, 400 or none); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/request_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/http/event_text.h"

namespace {

using tapline::http::HostDecision;
using tapline::http::RequestEvent;
using tapline::http::RequestReader;

std::vector<RequestEvent> Run(std::string_view stream, std::size_t cut, std::uint8_t answers) {
  RequestReader reader;
  std::vector<RequestEvent> events;
  const std::size_t pieces[2][2] = {{0, cut}, {cut, stream.size()}};
  for (const auto& piece : pieces) {
    std::uint64_t before = reader.Forwardable();
    std::size_t known = events.size();
    reader.Feed(stream.data() + piece[0], piece[1] - piece[0], events);
    FUZZ_CHECK(reader.Forwardable() >= before && reader.Forwardable() <= reader.Fed(),
               "forwardable %llu after %llu with %llu fed", static_cast<unsigned long long>(reader.Forwardable()),
               static_cast<unsigned long long>(before), static_cast<unsigned long long>(reader.Fed()));
    if (reader.CurrentState() != RequestReader::State::AwaitingAnswer) {
      FUZZ_CHECK(reader.Fed() - reader.Forwardable() <= RequestReader::kMaxHeld, "held back past the bound");
    }
    for (std::size_t i = known; i < events.size(); ++i) {
      const auto* head = std::get_if<tapline::http::RequestHead>(&events[i]);
      if (head != nullptr && head->host == HostDecision::Rewrite) {
        FUZZ_CHECK(head->hostAt >= before, "Host line at %llu let through up to %llu",
                   static_cast<unsigned long long>(head->hostAt), static_cast<unsigned long long>(before));
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    static constexpr int kStatus[] = {200, 101, 400, 0};
    int status = kStatus[(answers >> (2 * i)) & 3];
    if (status != 0) reader.Answered(status, events);
  }
  return tapline::test::JoinBodyPieces(events);
}

void CheckBounds(std::string_view stream, const std::vector<RequestEvent>& events) {
  for (const RequestEvent& e : events) {
    if (const auto* h = std::get_if<tapline::http::RequestHead>(&e)) {
      FUZZ_CHECK(h->offset < h->headerEnd && h->headerEnd <= stream.size(), "head %llu..%llu",
                 static_cast<unsigned long long>(h->offset), static_cast<unsigned long long>(h->headerEnd));
      if (h->hostLength > 0) {
        FUZZ_CHECK(h->hostAt > h->offset && h->hostAt + h->hostLength < h->headerEnd, "Host line outside its head");
        FUZZ_CHECK(stream.substr(h->hostAt, 6) == "Host: ", "Host line does not start with Host: ");
      }
      if (h->host == HostDecision::Rewrite) {
        FUZZ_CHECK(stream.substr(h->hostAt + h->hostLength - 2, 2) == "\r\n", "Host line to replace lacks CR LF");
      }
    } else if (const auto* b = std::get_if<tapline::http::BodyPiece>(&e)) {
      FUZZ_CHECK(b->length > 0 && b->offset + b->length <= stream.size(), "body piece outside the stream");
    } else if (const auto* m = std::get_if<tapline::http::MessageEnd>(&e)) {
      FUZZ_CHECK(m->end <= stream.size(), "end past the stream");
    } else if (const auto* p = std::get_if<tapline::http::Passthrough>(&e)) {
      FUZZ_CHECK(p->offset <= stream.size(), "passthrough past the stream");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
  std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (stream.size() + 1);
  std::vector<RequestEvent> whole = Run(stream, stream.size(), data[2]);
  std::vector<RequestEvent> split = Run(stream, cut, data[2]);
  FUZZ_CHECK(whole == split, "%zu events whole, %zu cut at %zu", whole.size(), split.size(), cut);
  CheckBounds(stream, whole);
  return 0;
}
