// The answer reader frames each answer by its status and its request whatever the cuts, and the exchange
// pairs answers with requests so that an accepted upgrade stops both directions and a refused one does not.
#include "http/response_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/connection_reader.h"
#include "tests/http/event_text.h"

namespace tapline::test {
namespace {

using namespace std::string_literals;
using http::RequestKind;
using http::ResponseEvent;
using http::ResponseReader;

// Uses the request side's tokens, but a head shows status, reason, header count and "interim" for
// a 1xx answer, and a passthrough adds "websocket" when flagged; an empty reason leaves two
// spaces, as in "H4 200  1f".
std::string Describe(const std::string& stream, const std::vector<ResponseEvent>& events) {
  std::string out;
  for (const ResponseEvent& e : events) {
    if (!out.empty()) out += "; ";
    if (const auto* h = std::get_if<http::ResponseHead>(&e)) {
      out += "H" + std::to_string(h->message) + " " + std::to_string(h->status) + " " + h->reason + " " +
             std::to_string(h->headers.size()) + "f" + (h->interim ? " interim" : "");
    } else if (const auto* b = std::get_if<http::BodyPiece>(&e)) {
      out += "B" + std::to_string(b->message) + " \"" + Escape(stream.substr(b->offset, b->length)) + "\"";
    } else if (const auto* m = std::get_if<http::MessageEnd>(&e)) {
      out += "E" + std::to_string(m->message) + " @" + std::to_string(m->end) + " " + std::to_string(m->bodyLength);
      for (const http::Header& t : m->trailers) out += " " + t.name + "=" + t.value;
    } else if (const auto* p = std::get_if<http::Passthrough>(&e)) {
      out += "P@" + std::to_string(p->offset) + " " + ReasonName(p->reason) + (p->websocket ? " websocket" : "");
    }
  }
  return out;
}

std::vector<ResponseEvent> FeedCut(const std::string& stream, const std::vector<std::size_t>& cuts,
                                   const std::vector<RequestKind>& requests, bool finish) {
  ResponseReader reader;
  // Each request kind is registered before any answer bytes, because an answer's framing depends
  // on what it answers: a HEAD's answer has no body, and a CONNECT's 200 opens a tunnel.
  for (RequestKind k : requests) reader.RequestSent(k);
  std::vector<ResponseEvent> events;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    reader.Feed(stream.data() + from, to - from, events);
    EXPECT_EQ(reader.Fed(), to);
    from = to;
  }
  // Finish marks the stream's end; in the gzip case the body has no length, so its 23 bytes,
  // including what looks like a status line, end at 67 only through this call.
  if (finish) reader.Finish(events);
  // Every body piece must lie inside the stream; this is checked before the pieces are joined.
  for (const ResponseEvent& e : events) {
    if (const auto* b = std::get_if<http::BodyPiece>(&e)) {
      EXPECT_LE(b->offset + b->length, stream.size());
    }
  }
  return JoinBodyPieces(events);
}

struct AnswerCase {
  const char* name;
  std::string stream;
  std::vector<RequestKind> requests;
  bool finish;  // the server ends the stream after it
  std::string expected;
};

TEST(ResponseReader, EventsAreTheSameHoweverTheStreamIsCut) {
  // Worked offsets for the first case: 17+19+2 head bytes plus "hello" end at 43; the 204 adds 27
  // to reach 70; the 304's 49 head bytes reach 119 with its Content-Length 10 ignored; the HEAD's
  // answer with Content-Length 100 reaches 159 with no body.
  const AnswerCase cases[] = {
      {"keep-alive answers without bodies where none may be",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 204 No Content\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
       {RequestKind::Other, RequestKind::Other, RequestKind::Other, RequestKind::Head, RequestKind::Other},
       false,
       "H0 200 OK 1f; B0 \"hello\"; E0 @43 5; H1 204 No Content 0f; E1 @70 0; H2 304 Not Modified 1f; E2 @119 0; "
       "H3 200 OK 1f; E3 @159 0; H4 200  1f; B4 \"ok\"; E4 @196 2"},
      {"100-continue, then a chunked answer with a trailer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=1\r\n\xE2\x82\xAC\r\n2\r\n\x00\x01\r\n0\r\nDigest: abc\r\n\r\n"s,
       {RequestKind::Other},
       false,
       "H0 100 Continue 0f interim; H0 200 OK 1f; B0 \"\\xE2\\x82\\xAC\"; B0 \"\\x00\\x01\"; E0 @109 5 Digest=abc"},
      {"a body until the connection ends",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00HTTP/1.1 200 OK\r\n\r\n"s,
       {RequestKind::Other},
       true,
       "H0 200 OK 1f; B0 \"\\x1F\\x8B\\x08\\x00HTTP/1.1 200 OK\\r\\n\\r\\n\"; E0 @67 23"},
      {"WebSocket accepted",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
       {RequestKind::Other},
       false,
       "H0 101 Switching Protocols 2f; E0 @77 0; P@77 Upgraded websocket"},
      {"tunnel opened after a refused CONNECT and a GET",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"
       "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x03",
       {RequestKind::Connect, RequestKind::Other, RequestKind::Connect},
       false,
       "H0 407 Proxy Authentication Required 1f; E0 @65 0; H1 200 OK 1f; B1 \"!\"; E1 @104 1; "
       "H2 200 Connection established 0f; E2 @143 0; P@143 Tunnel"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", {}, false, "P@0 NotHttp"},
      {"a Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {}, false,
       "P@0 Malformed"},
      {"a chunk's data not followed by its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", {}, false,
       "H0 200 OK 1f; B0 \"ab\"; P@55 Malformed"},
  };
  // Each case is checked uncut, at every single cut and byte by byte; in the tunnel case the 407
  // to the first CONNECT is framed as usual, and only the 200 to the third request, also a
  // CONNECT, yields Tunnel at 143.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ResponseEvent> whole = FeedCut(c.stream, {}, c.requests, c.finish);
    EXPECT_EQ(Describe(c.stream, whole), c.expected);
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < c.stream.size(); ++at) {
      bytes.push_back(at);
      const std::vector<ResponseEvent> cut = FeedCut(c.stream, {at}, c.requests, c.finish);
      ASSERT_TRUE(cut == whole) << "cut at " << at << ": " << Describe(c.stream, cut);
    }
    const std::vector<ResponseEvent> single = FeedCut(c.stream, bytes, c.requests, c.finish);
    ASSERT_TRUE(single == whole) << "byte by byte: " << Describe(c.stream, single);
  }
}

// The answer decides: a 101 stops the requests' side at the upgrade request's end (and releases what was
// kept); a refused upgrade lets the kept request be read, and its HEAD method frames the next answer.
TEST(ConnectionReader, OnlyAnAcceptedUpgradeStopsTheRequestSide) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string after = "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* answer;
    http::RequestReader::State state;
    std::size_t requestHeads;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", http::RequestReader::State::Passthrough, 1},
      {"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n", http::RequestReader::State::RequestLine, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    http::ConnectionReader exchange;
    std::vector<http::RequestEvent> requests;
    std::vector<ResponseEvent> answers;
    // Both requests go in before any answer; the reader stops at the upgrade's end and keeps the
    // HEAD request unread, so only the upgrade's bytes are forwardable.
    exchange.FromClient(upgrade.data(), upgrade.size(), requests);
    exchange.FromClient(after.data(), after.size(), requests);
    EXPECT_EQ(exchange.Requests().CurrentState(), http::RequestReader::State::AwaitingAnswer);
    EXPECT_EQ(exchange.Requests().Forwardable(), upgrade.size()) << "what follows the upgrade is kept";
    // FromServer also takes the request events, since the answer can release the kept request: a
    // 101 turns it into passthrough, while a 426 lets it be parsed as a second head.
    exchange.FromServer(c.answer, std::strlen(c.answer), answers, requests);
    EXPECT_EQ(exchange.Requests().CurrentState(), c.state);
    // Either way every byte from the client ends up forwardable.
    EXPECT_EQ(exchange.Requests().Forwardable(), upgrade.size() + after.size());
    std::size_t heads = 0;
    for (const auto& e : requests) heads += std::holds_alternative<http::RequestHead>(e) ? 1 : 0;
    EXPECT_EQ(heads, c.requestHeads);
    if (c.requestHeads == 2) {
      // The answer to HEAD has no body, whatever its Content-Length says.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
      exchange.FromServer(head.data(), head.size(), answers, requests);
      ASSERT_TRUE(std::holds_alternative<http::MessageEnd>(answers.back()));
      EXPECT_EQ(std::get<http::MessageEnd>(answers.back()).bodyLength, 0u);
      // Being back at StatusLine means the reader waits for no body bytes, showing that the HEAD
      // method reached the answer side.
      EXPECT_EQ(exchange.Responses().CurrentState(), ResponseReader::State::StatusLine);
    }
  }
}

}  // namespace
}  // namespace tapline::test
