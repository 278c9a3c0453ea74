// The request reader follows requests across reads whatever the cuts, finds the Host line to replace,
// holds back no more than the head around it, and stops at an upgrade, a tunnel or what is not HTTP/1.x.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/http/event_text.h"

namespace tapline::test {
namespace {

using namespace std::string_literals;
using http::HostDecision;
using http::RequestEvent;
using http::RequestReader;

// Gives each HostDecision its own name so the expected text says which of the five outcomes the
// reader chose; "?" is returned only for a value outside the listed enumerators.
const char* DecisionName(HostDecision d) {
  switch (d) {
    case HostDecision::Rewrite: return "Rewrite";
    case HostDecision::NoHostLine: return "NoHostLine";
    case HostDecision::ProxyRequest: return "ProxyRequest";
    case HostDecision::NotCrLf: return "NotCrLf";
    case HostDecision::TooLong: return "TooLong";
  }
  return "?";
}

// The events as one line each, with the bytes they point at taken from the stream.
std::string Describe(const std::string& stream, const std::vector<RequestEvent>& events) {
  std::string out;
  for (const RequestEvent& e : events) {
    if (!out.empty()) out += "; ";
    // A head reads as H, then its message index, method, target, version and header count with
    // "f"; the uncut "keep-alive requests" case gives "H0 GET /a HTTP/1.1 2f" for its Host and
    // Accept fields.
    if (const auto* h = std::get_if<http::RequestHead>(&e)) {
      out += "H" + std::to_string(h->message) + " " + h->method + " " + h->target + " " + h->version + " " +
             std::to_string(h->headers.size()) + "f";
      // The Host line is shown by slicing the stream at hostAt for hostLength bytes, so the
      // expected text proves the offsets cover the whole line with its line end, as in "Host:
      // a\r\n"; a zero length, as with NoHostLine, prints no quote.
      if (h->hostLength > 0) out += " \"" + Escape(stream.substr(h->hostAt, h->hostLength)) + "\"";
      out += std::string(" ") + DecisionName(h->host);
    } else if (const auto* b = std::get_if<http::BodyPiece>(&e)) {
      // Body bytes are taken back from the stream by offset and length, so a wrong offset shows as
      // wrong text rather than passing unnoticed.
      out += "B" + std::to_string(b->message) + " \"" + Escape(stream.substr(b->offset, b->length)) + "\"";
    } else if (const auto* m = std::get_if<http::MessageEnd>(&e)) {
      // Reads as message index, end offset in the stream, body length, then each trailer as
      // name=value; "E0 @51 0" is message 0 ending at byte 51 with no body.
      out += "E" + std::to_string(m->message) + " @" + std::to_string(m->end) + " " + std::to_string(m->bodyLength);
      for (const http::Header& t : m->trailers) out += " " + t.name + "=" + t.value;
    } else if (const auto* p = std::get_if<http::Passthrough>(&e)) {
      // A passthrough reads as the offset where parsing stopped and the name of its reason.
      out += "P@" + std::to_string(p->offset) + " " + ReasonName(p->reason);
    }
  }
  return out;
}

// Feeds the stream cut at `cuts`, then gives the answers; checks at each piece what the relay relies on:
// a Host line to replace was never let through, body bytes are never held, and no more than the bound is.
std::vector<RequestEvent> FeedCut(const std::string& stream, const std::vector<std::size_t>& cuts,
                                  const std::vector<int>& answers) {
  RequestReader reader;
  std::vector<RequestEvent> events;
  std::size_t from = 0;
  // Runs once per cut plus once more: the last piece goes from the last cut to the stream's end,
  // so empty cuts feed the whole stream in one call, and cuts {3} on a 10-byte stream feed [0,3)
  // then [3,10).
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    // Sampled before the feed, so the check below can tell whether a Host line found in this piece
    // lies at or past what had already been let through before the reader saw it.
    std::uint64_t before = reader.Forwardable();
    std::size_t known = events.size();
    reader.Feed(stream.data() + from, to - from, events);
    // Only the events this feed added, from index known on, are checked against this piece's
    // starting bound.
    for (std::size_t k = known; k < events.size(); ++k) {
      const auto* h = std::get_if<http::RequestHead>(&events[k]);
      if (h != nullptr && h->host == HostDecision::Rewrite) {
        EXPECT_GE(h->hostAt, before) << "let through early";
      }
    }
    // Every byte given must be counted as fed, so each piece is taken whole, even after the reader
    // stops at a passthrough.
    EXPECT_EQ(reader.Fed(), to);
    if (reader.CurrentState() == RequestReader::State::Body) {
      EXPECT_EQ(reader.Forwardable(), to) << "body bytes held back";
    }
    // While an answer is awaited the reader keeps what follows the request, such as pipelined
    // bytes behind an upgrade, so the bound on held bytes is only checked in the other states.
    if (reader.CurrentState() != RequestReader::State::AwaitingAnswer) {
      EXPECT_LE(reader.Fed() - reader.Forwardable(), RequestReader::kMaxHeld);
    }
    from = to;
  }
  // The statuses come only after the whole stream, so every cut pattern sees them at the same
  // point and any events they release come last.
  for (int status : answers) reader.Answered(status, events);
  return JoinBodyPieces(events);
}

// One scenario: the stream, the statuses answered once it is all fed, and the Describe text
// expected from feeding it in one piece.
struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<int> answers;  // final statuses given after the whole stream
  std::string expected;
};

TEST(RequestReader, EventsAreTheSameHoweverTheStreamIsCut) {
  const std::string longCookie = "Cookie: " + std::string(9000, 'c') + "\r\n";
  // Offsets in the expected text follow from the stream's lengths: in the body case the head is
  // 21+9+20+2 = 52 bytes and Content-Length 44 covers the inner request exactly, so E0 @96; the
  // long cookie line is 8+9000+2 = 9010 bytes, putting E0 at 17+9+9010+2 = 9038.
  const StreamCase cases[] = {
      {"keep-alive requests",
       "GET /a HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\nGET /b HTTP/1.0\r\nHost: example.org:8080\r\n\r\n",
       {},
       "H0 GET /a HTTP/1.1 2f \"Host: example.org\\r\\n\" Rewrite; E0 @51 0; "
       "H1 GET /b HTTP/1.0 1f \"Host: example.org:8080\\r\\n\" Rewrite; E1 @94 0"},
      {"a request inside a body is body",
       "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 44\r\n\r\nGET /inner HTTP/1.1\r\nHost: inner.example\r\n\r\n"
       "GET /next HTTP/1.1\r\nHost: b\r\n\r\n",
       {},
       "H0 POST /form HTTP/1.1 2f \"Host: a\\r\\n\" Rewrite; "
       "B0 \"GET /inner HTTP/1.1\\r\\nHost: inner.example\\r\\n\\r\\n\"; E0 @96 44; "
       "H1 GET /next HTTP/1.1 1f \"Host: b\\r\\n\" Rewrite; E1 @127 0"},
      {"chunked with extensions and a trailer",
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4;name=value\r\nWiki\r\n"
       "7 ; x=\"y\"\r\npedia\xC3\xA9\r\n0\r\nChecksum: 1\r\n\r\nHEAD /h HTTP/1.1\r\nHost: c\r\n\r\n",
       {},
       "H0 POST /up HTTP/1.1 2f \"Host: a\\r\\n\" Rewrite; B0 \"Wiki\"; B0 \"pedia\\xC3\\xA9\"; "
       "E0 @122 11 Checksum=1; H1 HEAD /h HTTP/1.1 1f \"Host: c\\r\\n\" Rewrite; E1 @151 0"},
      {"binary body that holds a Host line",
       "PUT /bin HTTP/1.1\r\nContent-Length: 13\r\nHost: a\r\n\r\n\x00\xFF\r\nHost: x\r\nGET / HTTP/1.1\r\n\r\n"s,
       {},
       "H0 PUT /bin HTTP/1.1 2f \"Host: a\\r\\n\" Rewrite; B0 \"\\x00\\xFF\\r\\nHost: x\\r\\n\"; E0 @63 13; "
       "H1 GET / HTTP/1.1 0f NoHostLine; E1 @81 0"},
      {"bare LF line ends",
       "GET /lf HTTP/1.1\nHost: a\nContent-Length: 2\n\nokGET /2 HTTP/1.1\r\nHost: b\r\n\r\n",
       {},
       "H0 GET /lf HTTP/1.1 2f \"Host: a\\n\" NotCrLf; B0 \"ok\"; E0 @46 2; "
       "H1 GET /2 HTTP/1.1 1f \"Host: b\\r\\n\" Rewrite; E1 @74 0"},
      {"proxy request, then the last of two Host lines",
       "GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: first\r\nX-Forwarded-Host: x\r\nHost: second\r\n\r\n",
       {},
       "H0 GET http://a/ HTTP/1.1 2f \"Host: a\\r\\n\" ProxyRequest; E0 @65 0; "
       "H1 GET / HTTP/1.1 3f \"Host: second\\r\\n\" Rewrite; E1 @131 0"},
      {"a head too long to hold from its Host line, then one that is not",
       "GET /1 HTTP/1.1\r\nHost: a\r\n" + longCookie + "\r\nGET /2 HTTP/1.1\r\nHost: b\r\n\r\n",
       {},
       "H0 GET /1 HTTP/1.1 2f \"Host: a\\r\\n\" TooLong; E0 @9038 0; H1 GET /2 HTTP/1.1 1f \"Host: b\\r\\n\" Rewrite; "
       "E1 @9066 0"},
      {"WebSocket upgrade answered 101",
       "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n"
       "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58GET / HTTP/1.1\r\n\r\n",
       {101},
       "H0 GET /chat HTTP/1.1 3f \"Host: a\\r\\n\" Rewrite; E0 @84 0; P@84 Upgraded"},
      {"upgrade refused: the next request is read",
       "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "GET /after HTTP/1.1\r\nHost: b\r\n\r\n",
       {200, 200},
       "H0 GET /chat HTTP/1.1 3f \"Host: a\\r\\n\" Rewrite; E0 @72 0; "
       "H1 GET /after HTTP/1.1 1f \"Host: b\\r\\n\" Rewrite; E1 @104 0"},
      {"pipelined request before a CONNECT answered 200",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nCONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n"
       "\x16\x03\x01\x00\x05hello"s,
       {200, 200},
       "H0 GET / HTTP/1.1 1f \"Host: a\\r\\n\" Rewrite; E0 @27 0; "
       "H1 CONNECT example.org:443 HTTP/1.1 1f \"Host: example.org:443\\r\\n\" Rewrite; E1 @86 0; P@86 Tunnel"},
      {"TLS instead of HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\nGET / HTTP/1.1\r\n\r\n"s, {},
       "P@0 NotHttp"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}, "P@0 NotHttp"},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nBad header\r\n\r\n", {}, "P@0 Malformed"},
      {"a folded header line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", {}, "P@0 Malformed"},
      {"Content-Length values that differ", "GET / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabc", {}, "P@0 Malformed"},
      {"a chunk size that is not hex",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nGET / HTTP/1.1\r\n\r\n", {},
       "H0 POST / HTTP/1.1 2f \"Host: a\\r\\n\" Rewrite; P@60 Malformed"},
      {"a request line longer than any", std::string(9000, 'A'), {}, "P@0 HeadTooLarge"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The uncut run is the reference: its text is checked once, and every cut run below must give
    // equal events.
    const std::vector<RequestEvent> whole = FeedCut(c.stream, {}, c.answers);
    EXPECT_EQ(Describe(c.stream, whole), c.expected);
    std::vector<std::size_t> bytes;
    // Every split point from 1 to size-1 is tried singly; bytes gathers them all, so the final run
    // feeds one byte per call.
    for (std::size_t at = 1; at < c.stream.size(); ++at) {
      bytes.push_back(at);
      const std::vector<RequestEvent> cut = FeedCut(c.stream, {at}, c.answers);
      // ASSERT ends the case at the first differing cut, so one difference is not reported again
      // for every later offset.
      ASSERT_TRUE(cut == whole) << "cut at " << at << ": " << Describe(c.stream, cut);
    }
    const std::vector<RequestEvent> single = FeedCut(c.stream, bytes, c.answers);
    ASSERT_TRUE(single == whole) << "byte by byte: " << Describe(c.stream, single);
  }
}

}  // namespace
}  // namespace tapline::test

namespace tapline::http {
namespace {

TEST(HttpLeanHeads, KeepingOnlyTheFramingFieldsChangesNeitherFramingNorTheHostLine) {
  const std::string stream = "POST /a HTTP/1.1\r\nUser-Agent: x\r\nHost: h\r\nAccept: */*\r\nContent-Length: 3\r\n"
                             "X-Long: " + std::string(100, 'v') + "\r\n\r\nabcGET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<RequestEvent> full, lean;
  RequestReader everything, framing;
  // Set before any feed, so every head the lean reader gives keeps only the framing fields.
  framing.KeepOnlyFraming(true);
  everything.Feed(stream.data(), stream.size(), full);
  framing.Feed(stream.data(), stream.size(), lean);
  // Both readers must give the same number of events; only heads may differ, and all other events
  // must be equal one for one.
  ASSERT_EQ(full.size(), lean.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    const auto* a = std::get_if<RequestHead>(&full[i]);
    const auto* b = std::get_if<RequestHead>(&lean[i]);
    if (a == nullptr) {
      EXPECT_EQ(full[i], lean[i]) << "event " << i;
      continue;
    }
    ASSERT_NE(b, nullptr);
    // Offsets, the Host decision and the framing must match field by field, so keeping fewer
    // fields changes neither where the Host line is nor how the body is framed.
    EXPECT_EQ(std::tie(a->offset, a->headerEnd, a->hostAt, a->hostLength, a->host, a->framing, a->contentLength),
              std::tie(b->offset, b->headerEnd, b->hostAt, b->hostLength, b->host, b->framing, b->contentLength));
    for (const Header& h : b->headers) EXPECT_TRUE(FramesTheMessage(h.name)) << h.name;
  }
  // Of the five fields in the POST head, only Host and Content-Length remain.
  ASSERT_EQ(std::get<RequestHead>(lean[0]).headers.size(), 2u) << "Host and Content-Length";
  // Both readers must let through the same number of bytes.
  EXPECT_EQ(everything.Forwardable(), framing.Forwardable());
}

}  // namespace
}  // namespace tapline::http
