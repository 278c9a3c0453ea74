// The WebSocket reader reassembles messages from frames whatever the cuts: masks removed, fragments
// joined around control frames, every length encoding, the close code, the bound on what is kept.
#include "http/websocket_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/http/event_text.h"

namespace tapline::test {
namespace {

using namespace std::string_literals;
using http::WebSocketEvent;
using http::WebSocketReader;

// One frame as a peer would send it; `lengthBytes` 0 for the shortest encoding, or 2 or 8.
std::string Frame(bool fin, int opcode, const std::string& payload, bool masked, int lengthBytes = 0) {
  // Builds the WebSocket frame layout: the FIN bit 0x80 with the opcode, then the mask bit with a
  // 7-bit length, or 126 and 2 length bytes, or 127 and 8, big-endian; a masked payload is XORed
  // with the 4-byte key in turn.
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask = masked ? static_cast<char>(0x80) : 0;
  std::uint64_t n = payload.size();
  // The shortest encoding: a length below 126 fits the 7 bits, below 65536 it takes 2 bytes,
  // otherwise 8; forcing 8 lets a 3-byte payload use the long form.
  if (lengthBytes == 0) lengthBytes = n < 126 ? 0 : n < 65536 ? 2 : 8;
  if (lengthBytes == 0) {
    f += static_cast<char>(mask | static_cast<char>(n));
  } else {
    f += static_cast<char>(mask | (lengthBytes == 2 ? 126 : 127));
    for (int k = lengthBytes - 1; k >= 0; --k) f += static_cast<char>((n >> (8 * k)) & 0xFF);
  }
  const std::string key = "\x37\xfa\x21\x3d";
  if (masked) f += key;
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

std::string Describe(const std::vector<WebSocketEvent>& events) {
  std::string out;
  for (const WebSocketEvent& e : events) {
    if (!out.empty()) out += "; ";
    if (const auto* m = std::get_if<http::WebSocketMessage>(&e)) {
      // A message reads as opcode, start..end offsets, frame count, masked, kept payload and full
      // length; the close code and reason follow when the code is not negative.
      out += std::to_string(static_cast<int>(m->opcode)) + "@" + std::to_string(m->offset) + ".." +
             std::to_string(m->end) + " " + std::to_string(m->frames) + "f" + (m->masked ? " masked" : "") + " \"" +
             Escape(m->payload) + "\"/" + std::to_string(m->length);
      if (m->closeCode >= 0) out += " close " + std::to_string(m->closeCode) + " " + m->closeReason;
    } else if (const auto* s = std::get_if<http::WebSocketStop>(&e)) {
      // A stop reads as its offset and its fault as a number.
      out += "stop@" + std::to_string(s->offset) + " " + std::to_string(static_cast<int>(s->fault));
    }
  }
  return out;
}

std::vector<WebSocketEvent> FeedCut(const std::string& stream, const std::vector<std::size_t>& cuts) {
  // The 16 bounds the payload kept per message: the 300-byte binary message keeps 16 bytes while
  // its length stays 300.
  WebSocketReader reader(16);
  std::vector<WebSocketEvent> events;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    reader.Feed(stream.data() + from, to - from, events);
    from = to;
  }
  return events;
}

TEST(WebSocketReader, MessagesAreTheSameHoweverTheStreamIsCut) {
  const std::string big(300, 'b');
  struct Case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  // Offsets follow from frame sizes: 2+4+8 = 14 for the masked text, 2+2+300 = 304 for the 16-bit
  // length, 2+8+3 = 13 for the forced 64-bit one; in the fragment case each 1-byte frame is 7
  // bytes, so the ping sits at 9..16 inside the text message's 0..30, and the close payload's
  // first two bytes 0x03E8 give code 1000.
  const Case cases[] = {
      {"masked text, unmasked binary with 16- and 64-bit lengths (kept to 16 bytes)",
       Frame(true, 1, "Hello \xC3\xA9", true) + Frame(true, 2, big, false) + Frame(true, 2, "\x00\x01\x02"s, false, 8),
       "1@0..14 1f masked \"Hello \\xC3\\xA9\"/8; 2@14..318 1f \"bbbbbbbbbbbbbbbb\"/300; 2@318..331 1f \"\\x00\\x01\\x02\"/3"},
      {"fragments joined around a ping, then a close with its code",
       Frame(false, 1, "Hel", true) + Frame(true, 9, "p", true) + Frame(false, 0, "l", true) +
           Frame(true, 0, "o", true) + Frame(true, 8, "\x03\xE8" "bye", true),
       "9@9..16 1f masked \"p\"/1; 1@0..30 3f masked \"Hello\"/5; 8@30..41 1f masked \"\\x03\\xE8bye\"/5 close 1000 bye"},
      {"a continuation with nothing to continue", Frame(true, 0, "x", false), "stop@0 2"},
      {"a ping of 126 bytes", Frame(true, 2, "ok", false) + Frame(true, 9, std::string(126, 'p'), false),
       "2@0..4 1f \"ok\"/2; stop@4 1"},
      {"a reserved opcode", Frame(true, 3, "x", true), "stop@0 0"},
      {"a new message inside a fragmented one", Frame(false, 1, "a", false) + Frame(true, 1, "b", false),
       "stop@3 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the HTTP readers, events are compared as given, with no joining.
    const std::vector<WebSocketEvent> whole = FeedCut(c.stream, {});
    EXPECT_EQ(Describe(whole), c.expected);
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < c.stream.size(); ++at) {
      bytes.push_back(at);
      const std::vector<WebSocketEvent> cut = FeedCut(c.stream, {at});
      ASSERT_TRUE(cut == whole) << "cut at " << at << ": " << Describe(cut);
    }
    const std::vector<WebSocketEvent> single = FeedCut(c.stream, bytes);
    ASSERT_TRUE(single == whole) << "byte by byte: " << Describe(single);
  }
}

}  // namespace
}  // namespace tapline::test
