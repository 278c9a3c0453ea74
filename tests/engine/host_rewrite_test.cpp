// The Host line of HTTP requests on their way through the relay, and how the answers are shown.
#include "tests/engine/relay_fixture.h"

namespace tapline::test {
namespace {

using HostRewrite = RelayFixture;

// One row of the table. An empty expected means the block must reach the server byte for byte. A
// purple of true also makes the header check below expect ", Incomplete last line" when the block
// does not end in a newline.
struct RewriteCase {
  const char* name;
  std::string block;     // what the client sends, in one block
  std::string expected;  // what the server must get; "{host}" stands for the substituted line
  bool purple;           // the view shows the substituted line
};

// Each case gets a fresh connection from OpenOne and ends by closing both sockets and waiting for
// the relay to drop the connection, so nothing held or seen by one case carries into the next.
TEST_F(HostRewrite, RequestsGetTheirHostLineAndEverythingElseIsForwardedUnchanged) {
  const RewriteCase cases[] = {
      {"plain request", "GET / HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\n{host}Accept: */*\r\n\r\n", true},
      {"HTTP/1.0, Host last", "GET /x HTTP/1.0\r\nHost: a\r\n\r\n", "GET /x HTTP/1.0\r\n{host}\r\n", true},
      {"a version alone is no request line", "HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
      {"HTTP/1.10 is no request", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", "", false},
      {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", "", false},
      {"a response is no request", "HTTP/1.1 200 OK\r\nHost: a\r\n\r\n", "", false},
      {"proxy request", "GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n", "", false},
      {"proxy line before Host", "GET / HTTP/1.1\r\nProxy-Connection: x\r\nHost: a\r\n\r\n", "", false},
      {"lower-case host", "GET / HTTP/1.1\r\nhost: a\r\n\r\n", "", false},
      {"no blank after the colon", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", "", false},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "", false},
      {"a body that is not text: rewritten, and shown as a dump", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n\x01\x02",
       "POST / HTTP/1.1\r\n{host}Content-Length: 2\r\n\r\n\x01\x02", false},
      {"a UTF-8 body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nname=Zo\xC3\xAB",
       "POST / HTTP/1.1\r\n{host}Content-Length: 9\r\n\r\nname=Zo\xC3\xAB", true},
      {"Host line ending in a bare LF", "GET / HTTP/1.1\r\nHost: a\nAccept: b\r\n\r\n", "", false},
      {"a head the client never ends goes on unchanged once it ends its stream", "GET / HTTP/1.1\r\nHost: a", "", false},
      {"a header ending like the Host line comes first",
       "GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nX-Forwarded-Host: a\r\n{host}\r\n",
       true},
      {"two pipelined requests: each gets its own",
       "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET /1 HTTP/1.1\r\n{host}\r\nGET /2 HTTP/1.1\r\n{host}\r\n", true},
      {"a body holding a request is forwarded exactly",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 39\r\n\r\nGET /inner HTTP/1.1\r\nHost: inner\r\n\r\n",
       "POST / HTTP/1.1\r\n{host}Content-Length: 39\r\n\r\nGET /inner HTTP/1.1\r\nHost: inner\r\n\r\n", true},
      {"a body line that starts like a Host line is forwarded unchanged",
       "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nHost: b\r\n",
       "POST /form HTTP/1.1\r\n{host}Content-Length: 9\r\n\r\nHost: b\r\n", true},
      {"a Host line only in the body is no Host line",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nHost: b\r\n", "", false},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open o = OpenOne();
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // An empty expected stands for the block itself, sent on unchanged.
    std::string expected = c.expected.empty() ? c.block : c.expected;
    // The search starts from the front again after each replacement, because the string has
    // changed. This ends because the inserted line holds no "{host}". 6 is the length of "{host}".
    for (auto at = expected.find("{host}"); at != std::string::npos; at = expected.find("{host}")) {
      expected.replace(at, 6, host);
    }
    // The client's write side is shut down in every case. Only the case whose head never ends
    // needs it to get its bytes released, and it does no harm to the others.
    ASSERT_TRUE(SendAll(o.client, c.block));
    ::shutdown(o.client, SHUT_WR);  // a head that never ends is held until the client's end
    // Receive asks for exactly expected.size() bytes. For an unchanged case that is the block's
    // own size, so any rewrite shows up as a mismatch.
    EXPECT_EQ(Receive(o.peer, expected.size(), 3000), expected);
    // The prefix has no closing parenthesis, so it also matches a header that goes on with a
    // suffix. The suffix is added only for a purple case whose block does not end in '\n'. The
    // UTF-8 case ends in 0xAB and gets ", Incomplete last line". The binary case ends in 0x02 but
    // is not purple, so it gets none.
    std::string header = std::to_string(o.n) + ": Client to Server (" + std::to_string(expected.size()) + " bytes" +
                         (c.block.back() != '\n' && c.purple ? ", Incomplete last line" : "");
    // A view line starting with the prefix means this block has been shown. Only then is it worth
    // scanning the colours.
    ASSERT_TRUE(PumpUntil(loop, [&] {
      for (const ViewLine& l : window.lines) {
        if (l.text.compare(0, header.size(), header) == 0) return true;
      }
      return false;
    })) << header;
    // Settle lets the rest of the block's lines reach the view before they are scanned.
    Settle();
    bool shown = false;
    // A single line anywhere in the view with the rewritten-host colour counts as shown. The clear
    // below limits the view to this case's lines.
    for (const ViewLine& l : window.lines) shown |= l.colour == log::RewrittenHostLine;
    EXPECT_EQ(shown, c.purple);
    window.lines.clear();
    ::close(o.client);
    ::close(o.peer);
    Forget(o.client);
    Forget(o.peer);
    // The next case opens only once this connection is gone, so its number and lines stand apart.
    ASSERT_TRUE(WaitGone());
  }
}

TEST_F(HostRewrite, TheViewShowsTheSubstitutedLineInPlaceOfTheOldOne) {
  Open o = OpenOne();
  ASSERT_TRUE(SendAll(o.client, "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // The request is 17 + 9 + 2 = 28 bytes. Replacing "Host: a" (7 characters) with the new line
  // changes the size by host.size() - 7. For port 8080 the line is 20 characters, so the header
  // reads "(41 bytes)". The closing parenthesis rules out an incomplete-line suffix.
  std::string header = std::to_string(o.n) + ": Client to Server (" + std::to_string(28 + host.size() - 7) + " bytes)";
  ASSERT_TRUE(WaitLine(header));
  Settle();
  // Three text lines follow: the request line, the new Host line marked "[purple] ", and an empty
  // one for the blank line that ends the head.
  EXPECT_EQ(DataAfter(header), (std::vector<std::string>{"GET /1 HTTP/1.1", "[purple] " + host, ""}));
}

TEST_F(HostRewrite, AHostLineThatOutgrowsAFullBufferGetsRoomFirst) {
  Open o = OpenOne();
  // Exactly one full block of 8192 bytes, so the read fills the buffer to its capacity.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::string filler = "X-Fill: ";
  std::string block = head + filler;
  // 8192 - 33 - 4 = 8155 'f' bytes, then the 4 bytes of CRLFCRLF, give exactly 8192. The assertion
  // below guards this arithmetic.
  block += std::string(8192 - block.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(block.size(), 8192u);
  ASSERT_TRUE(SendAll(o.client, block));
  std::string expected = block;
  // The old Host line starts at offset 16, right after the request line, and is 9 bytes long. The
  // new line is longer, so the rewritten block no longer fits the 8192 bytes that were read.
  expected.replace(16, 9, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  EXPECT_EQ(Receive(o.peer, expected.size(), 3000), expected);
  // The total counts bytes as forwarded, after rewriting, so it has to reach the grown size and
  // not 8192.
  ASSERT_TRUE(PumpUntil(loop, [&] { return relay.Counts().ClientToServerTotal == static_cast<std::int64_t>(expected.size()); }));
}

TEST_F(HostRewrite, AHostLineCutByTheReadsIsReplacedWholeInTheBlockWhereItStarts) {
  Open o = OpenOne();
  std::string n = std::to_string(o.n);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  ASSERT_TRUE(SendAll(o.client, "GET / HTTP/1.1\r\n"));
  // The request line alone cannot be a Host line, so it goes out and is shown as soon as it
  // arrives.
  ASSERT_TRUE(WaitLine(n + ": Client to Server (16 bytes)")) << "nothing of a request line is held";
  ASSERT_TRUE(SendAll(o.client, "Ho"));
  // The relay gets 100 ms to act on "Ho". The 2 bytes stay buffered because they may be the start
  // of "Host: ".
  PumpFor(loop, 100);
  EXPECT_EQ(relay.Counts().ClientToServerBuffered, 2) << "a line that may become the Host line waits";
  ASSERT_TRUE(SendAll(o.client, "st: a\r\n\r\n"));
  std::string expected = "GET / HTTP/1.1\r\n" + host + "\r\n";
  EXPECT_EQ(Receive(o.peer, expected.size(), 3000), expected);
  // The block that began the line shows all of the new one; the next keeps what followed the old line.
  std::string first = n + ": Client to Server (" + std::to_string(host.size()) + " bytes)";
  ASSERT_TRUE(WaitLine(first));
  ASSERT_TRUE(WaitLine(n + ": Client to Server (2 bytes)"));
  Settle();
  // The new line is shown without its CRLF.
  EXPECT_EQ(DataAfter(first), (std::vector<std::string>{"[purple] " + host.substr(0, host.size() - 2)}));
  // One request head has been seen. After the answer has passed, the answer test below finds this
  // back at 0.
  EXPECT_EQ(relay.Connections()->HttpRequestSeen, 1);
  // Nothing is held once the head has ended.
  EXPECT_EQ(relay.Counts().ClientToServerBuffered, 0);
}

TEST_F(HostRewrite, WhatARequestsReadCarriesAheadOfAnUnfinishedHeadGoesAtOnceAndTheReadIsShownWhole) {
  Open o = OpenOne();
  std::string n = std::to_string(o.n);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // One read carries a whole first request and a second head that has not ended yet.
  ASSERT_TRUE(SendAll(o.client, "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n"));
  // Everything up to the second Host line goes out at once, the first Host line already replaced.
  // Only the open head's Host line waits.
  std::string first = "GET /1 HTTP/1.1\r\n" + host + "\r\nGET /2 HTTP/1.1\r\n";
  EXPECT_EQ(Receive(o.peer, first.size(), 3000), first) << "only the open head's Host line waits";
  // While part of the read is still held, the read is not shown. It is shown only when whole, with
  // both Host lines counted at their new size.
  EXPECT_FALSE(window.Has(n + ": Client to Server (" + std::to_string(first.size() + host.size()) + " bytes)"));
  ASSERT_TRUE(SendAll(o.client, "\r\n"));
  // Once the blank line arrives, the held line goes out rewritten, followed by the blank line.
  EXPECT_EQ(Receive(o.peer, host.size() + 2, 3000), host + "\r\n");
  std::string whole = n + ": Client to Server (" + std::to_string(first.size() + host.size()) + " bytes)";
  ASSERT_TRUE(WaitLine(whole)) << "the first read is shown as it came, both Host lines replaced";
  ASSERT_TRUE(WaitLine(n + ": Client to Server (2 bytes)"));
  Settle();
  EXPECT_EQ(relay.Counts().ClientToServerBuffered, 0);
  // The total equals every byte forwarded: the first read at its rewritten size plus the final 2
  // bytes.
  EXPECT_EQ(relay.Counts().ClientToServerTotal, static_cast<std::int64_t>(first.size() + host.size() + 2));
}

TEST_F(HostRewrite, TheAnswerToARequestShowsItsHeaderAsTextAndItsBodyAsDump) {
  Open o = OpenOne();
  std::string n = std::to_string(o.n);
  ASSERT_TRUE(SendAll(o.client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Only 20 bytes are read, enough to know the request reached the server. The rest is left in the
  // socket.
  Receive(o.peer, 20, 3000);
  // The head is 17 + 19 + 2 = 38 bytes (0x26), then an 8-byte body. The body is built with an
  // explicit length so its NUL byte is kept. The answer totals 46 bytes.
  std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n") + std::string("ok\r\n\0\1\2\3", 8);
  ASSERT_TRUE(SendAll(o.peer, answer));
  EXPECT_EQ(Receive(o.client, answer.size(), 3000), answer);
  std::string header = n + ": Server to Client (" + std::to_string(answer.size()) + " bytes)";
  ASSERT_TRUE(WaitLine(header));
  Settle();
  // The dump starts exactly at the body's first byte (offset 0x26), its text line included.
  EXPECT_EQ(DataAfter(header),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 8", "",
                                      "0026  6F 6B 0D 0A 00 01 02 03                           ok......        "}));
  // The answer has passed, so no request is left waiting for one.
  EXPECT_EQ(relay.Connections()->HttpRequestSeen, 0);

  // The next answer is no longer one to a request: all of it is dumped.
  ASSERT_TRUE(SendAll(o.peer, answer));
  EXPECT_EQ(Receive(o.client, answer.size(), 3000), answer);
  // Both answers, 2 * 46 = 92 bytes, have to be counted before the view is checked.
  ASSERT_TRUE(PumpUntil(loop, [&] { return relay.Counts().ServerToClientTotal == 2 * static_cast<std::int64_t>(answer.size()); }));
  Settle();
  std::vector<std::string> all = window.Texts();
  // The status line appears as text only once, so the second answer was not taken for a text head.
  EXPECT_EQ(std::count(all.begin(), all.end(), "HTTP/1.1 200 OK"), 1);
  // The second answer is dumped from offset 0 at 16 bytes a line. Its 46 bytes fill lines at 0x00,
  // 0x10 and 0x20, the last of these starting "0020  ".
  EXPECT_EQ(all.back().substr(0, 6), "0020  ");
}

TEST_F(HostRewrite, TheFirstBlockDecidesTextOrDumpForTheWholeConnection) {
  Open o = OpenOne();
  std::string n = std::to_string(o.n);
  // The server's first block opens with byte 0x80, which is not text. TextMode 0 below shows the
  // connection has switched to dumping.
  ASSERT_TRUE(SendAll(o.peer, std::string("\x80greeting\r\n")));
  Receive(o.client, 11, 3000);
  ASSERT_TRUE(WaitLine(n + ": Server to Client (11 bytes)"));
  EXPECT_EQ(relay.Connections()->TextMode, 0);
  ASSERT_TRUE(SendAll(o.client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string expected = "GET / HTTP/1.1\r\n" + host + "\r\n";
  // The Host line is still replaced on a connection that dumps.
  EXPECT_EQ(Receive(o.peer, expected.size(), 3000), expected) << "rewritten in hex mode too";
  std::string header = n + ": Client to Server (" + std::to_string(expected.size()) + " bytes)";
  ASSERT_TRUE(WaitLine(header));
  Settle();
  std::vector<std::string> data = DataAfter(header);
  // The line count is the byte count divided by 16, rounded up.
  ASSERT_EQ(data.size(), (expected.size() + 15) / 16) << "a dump, 16 bytes a line";
  // A dump line holds the offset, two groups of eight hex bytes, and then the bytes as characters,
  // with CR and LF shown as dots.
  EXPECT_EQ(data[0], "0000  47 45 54 20 2F 20 48 54  54 50 2F 31 2E 31 0D 0A  GET / HTTP/1.1..");
}

TEST_F(HostRewrite, HexOnlyDumpsEveryBlockOfConnectionsAcceptedWhileSet) {
  relay.SetHexOnly(true);
  Open o = OpenOne();
  relay.SetHexOnly(false);  // later changes do not reach existing connections
  std::string n = std::to_string(o.n);
  ASSERT_TRUE(SendAll(o.client, "hello\r\n"));
  Receive(o.peer, 7, 3000);
  std::string header = n + ": Client to Server (7 bytes)";
  ASSERT_TRUE(WaitLine(header));
  Settle();
  // Even plain text is dumped. Seven bytes leave the rest of the hex and character columns padded
  // with blanks.
  EXPECT_EQ(DataAfter(header),
            (std::vector<std::string>{"0000  68 65 6C 6C 6F 0D 0A                              hello..         "}));
}

}  // namespace
}  // namespace tapline::test
