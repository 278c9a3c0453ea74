// What the relay understands of HTTP on its way through: the heads, bodies and ends the sinks hear, and a
// WebSocket's messages after its upgrade; the bytes forwarded stay as they came (but the Host line).
#include <variant>

#include "tests/engine/relay_fixture.h"

namespace tapline::test {
namespace {

// Keeps what the sinks hear of HTTP, as text.
class HttpRecorder final : public log::TrafficSink {
 public:
  std::vector<std::string> heard;

  void Opened(const log::ConnectionOpened&) override {}
  void ServerConnected(std::int32_t, const platform::Endpoint&, log::TimePoint) override {}
  void ConnectFailed(std::int32_t, const platform::Endpoint&, log::TimePoint) override {}
  void Data(const log::DataRead&) override {}
  void StreamEnded(std::int32_t, log::Direction, log::TimePoint) override {}
  void Closed(std::int32_t, bool, log::TimePoint) override {}
  void Flush() override {}
  void Http(const log::HttpEvent& e) override {
    std::string side = e.direction == log::Direction::ClientToServer ? "C " : "S ";
    if (e.request != nullptr) {
      std::string host;
      for (const http::Header& h : e.request->headers) {
        if (h.name == "Host") host = h.value;
      }
      heard.push_back(side + e.request->method + " " + e.request->target + " Host=" + host);
    } else if (e.response != nullptr) {
      heard.push_back(side + std::to_string(e.response->status));
    } else if (e.body != nullptr) {
      // However TCP cut the body, its pieces make it whole.
      if (!heard.empty() && heard.back().starts_with(side + "body ")) {
        heard.back().append(e.body, e.bodyLength);
      } else {
        heard.push_back(side + "body " + std::string(e.body, e.bodyLength));
      }
    } else if (e.end != nullptr) {
      heard.push_back(side + "end " + std::to_string(e.end->bodyLength));
    } else if (e.stop != nullptr) {
      heard.push_back(side + "stop" + (e.stop->websocket ? " websocket" : ""));
    } else if (e.webSocket != nullptr) {
      heard.push_back(side + "ws " + e.webSocket->payload);
    }
  }
};

class HttpFollowTest : public RelayFixture {
 protected:
  HttpFollowTest() { relay.AddSink(&recorder); }
  ~HttpFollowTest() override {
    if (relay.Started()) relay.StopRelay();
    relay.RemoveSink(&recorder);
  }
  HttpRecorder recorder;
};

// A frame as a client sends it: masked with `key`.
std::string MaskedText(const std::string& payload, const char key[4]) {
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

TEST_F(HttpFollowTest, ChunkedAnswersAndPipelinedRequestsAreHeardInOrderWithTheHostAsForwarded) {
  Open o = OpenOne();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // A body, then the next request's head, in one read: the body is heard as it was sent although the head
  // after it grows with its Host line; the second request's body is cut by the next read.
  ASSERT_TRUE(SendAll(o.client, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabcdef"
                                "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ngh"));
  ASSERT_TRUE(SendAll(o.client, "ij"));
  std::string forwarded = "POST /a HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 6\r\n\r\nabcdef" +
                          "POST /b HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nghij";
  EXPECT_EQ(Receive(o.peer, forwarded.size()), forwarded);
  const std::string answers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n"
                              "HTTP/1.1 204 No Content\r\n\r\n";
  ASSERT_TRUE(SendAll(o.peer, answers));
  EXPECT_EQ(Receive(o.client, answers.size()), answers) << "answers pass exactly";
  ASSERT_TRUE(PumpUntil(loop, [&] { return recorder.heard.size() >= 11; }));
  EXPECT_EQ(recorder.heard, (std::vector<std::string>{"C POST /a Host=" + host, "C body abcdef", "C end 6",
                                                      "C POST /b Host=" + host, "C body ghij", "C end 4", "S 200",
                                                      "S body abc", "S end 3", "S 204", "S end 0"}));
}

TEST_F(HttpFollowTest, AWebSocketAfterItsUpgradeIsHeardMessageByMessageAndForwardedUnchanged) {
  Open o = OpenOne();
  const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  // The client's first frame comes before the answer: it waits for it, and is not taken for a request.
  const std::string hello = MaskedText("hello", key);
  ASSERT_TRUE(SendAll(o.client, upgrade + hello));
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string head = "GET /chat HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  EXPECT_EQ(Receive(o.peer, head.size()), head);
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string serverFrame = std::string{static_cast<char>(0x81), 3} + "hey";
  ASSERT_TRUE(SendAll(o.peer, switching + serverFrame));
  EXPECT_EQ(Receive(o.client, switching.size() + serverFrame.size()), switching + serverFrame);
  EXPECT_EQ(Receive(o.peer, hello.size()), hello) << "the frame held for the answer goes on as it came";
  // A frame that only looks like a request is no request any more.
  const std::string late = MaskedText("GET / HTTP/1.1\r\nHost: y\r\n\r\n", key);
  ASSERT_TRUE(SendAll(o.client, late));
  EXPECT_EQ(Receive(o.peer, late.size()), late);
  ASSERT_TRUE(PumpUntil(loop, [&] { return recorder.heard.size() >= 9; }));
  EXPECT_EQ(recorder.heard, (std::vector<std::string>{"C GET /chat Host=" + host, "C end 0", "S 101", "S end 0",
                                                      "S stop websocket",
                                                      "S ws hey", "C stop", "C ws hello",
                                                      "C ws GET / HTTP/1.1\r\nHost: y\r\n\r\n"}));
}

}  // namespace
}  // namespace tapline::test
