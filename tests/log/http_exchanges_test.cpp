/*
 * Drives HttpExchanges, the builder that pairs a connection's request and answer into one
 * exchange, with events in the order the relay reports them. The order is: a connection opening,
 * each block read, then the heads, bodies and message ends parsed from those blocks. Collected
 * registers as the listener and keeps a copy of every completed exchange. The tests then check
 * pairing across kept-alive and pipelined requests, cut-short exchanges on close, body bytes and
 * sizes, and timings in milliseconds from the request's start. A last test checks the one-line
 * wording from ExchangeSummary and ByteSize.
 */
#include "log/http_exchanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body_decoder.h"
#include "http/har_entry.h"
#include "log/exchange_text.h"
#include "tests/http/encoders.h"

namespace tapline::log {
namespace {

using namespace std::chrono_literals;

class Collected : public ExchangeListener {
 public:
  // push_back copies the exchange, so the stored copy does not depend on what the builder keeps
  // afterwards.
  void ExchangeCompleted(const http::Exchange& exchange) override { exchanges.push_back(exchange); }
  std::vector<http::Exchange> exchanges;
};

// Feeds the builder what the relay reports: the blocks read, then what they completed.
class HttpExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_.AddListener(&collected_);
    // Opens connection kId at t0_. Every later event carries kId and a time relative to t0_.
    builder_.Opened(ConnectionOpened{kId, platform::Endpoint{}, "example.org", 80, t0_});
  }
  void Read(Direction direction, std::chrono::milliseconds after) {
    // Static so the pointer in the event stays valid. Each read is one byte with no text bytes.
    static const char kByte = 'x';
    builder_.Data(DataRead{kId, direction, &kByte, 1, t0_ + after, 0, false});
  }
  HttpEvent Event(Direction direction, std::chrono::milliseconds after) { return HttpEvent{kId, direction, t0_ + after}; }
  void Request(std::uint64_t message, const std::string& method, const std::string& target, std::uint64_t size,
               std::chrono::milliseconds after) {
    http::RequestHead head;
    head.message = message;
    // Offsets are spaced by message number. headerEnd - offset equals `size`, which the builder
    // reports as headersSize (40 for the GET).
    head.offset = 1000 * message;
    head.headerEnd = head.offset + size;
    head.method = method;
    head.target = target;
    head.version = "HTTP/1.1";
    head.headers = {{"Host", "example.org:80"}};
    HttpEvent event = Event(Direction::ClientToServer, after);
    event.request = &head;
    builder_.Http(event);
  }
  void Answer(std::uint64_t message, int status, http::Headers headers, std::chrono::milliseconds after) {
    http::ResponseHead head;
    head.message = message;
    head.offset = 5000 * message;
    head.headerEnd = head.offset + 60;
    head.version = "HTTP/1.1";
    head.status = status;
    head.reason = status == 100 ? "Continue" : "OK";
    // Any 1xx status is marked interim, so it cannot complete the exchange.
    head.interim = status / 100 == 1;
    head.headers = std::move(headers);
    HttpEvent event = Event(Direction::ServerToClient, after);
    event.response = &head;
    builder_.Http(event);
  }
  void Body(Direction direction, const std::string& bytes, std::chrono::milliseconds after) {
    HttpEvent event = Event(direction, after);
    event.body = bytes.data();
    event.bodyLength = bytes.size();
    builder_.Http(event);
  }
  void End(Direction direction, std::chrono::milliseconds after) {
    http::MessageEnd end;
    HttpEvent event = Event(direction, after);
    event.end = &end;
    builder_.Http(event);
  }

  static constexpr std::int32_t kId = 7;
  // Timings are checked as differences from the request's start. For the POST, which starts at 20
  // ms: first byte at 22 gives 2, request sent at 24 gives 4, and the end at 30 gives 10.
  const TimePoint t0_ = std::chrono::system_clock::now();
  HttpExchanges builder_;
  Collected collected_;
};

// Answers must pair with their requests in order across a kept-alive connection, an interim answer must
// not take the place of the real one, and a body whose chunk framing the readers took off must decode.
TEST_F(HttpExchangesTest, KeptAliveRequestsPairWithTheirAnswersWithTimingsSizesAndDecodableBodies) {
  const std::string page(5000, 'p');
  const std::string gzip = http::testing::Encode(page, http::testing::Coding::Gzip);
  using C = Direction;
  Read(C::ClientToServer, 0ms);
  Request(0, "GET", "/a.html", 40, 0ms);
  End(C::ClientToServer, 0ms);
  Read(C::ServerToClient, 5ms);
  Answer(0, 200, {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}}, 5ms);
  // The gzip body is split after 10 bytes across two Body events. wireSize must still equal the
  // whole encoded length, and the concatenated bytes must decode back to `page`.
  Body(C::ServerToClient, gzip.substr(0, 10), 5ms);
  Read(C::ServerToClient, 8ms);
  Body(C::ServerToClient, gzip.substr(10), 8ms);
  End(C::ServerToClient, 8ms);
  ASSERT_EQ(collected_.exchanges.size(), 1u) << "handed out as soon as its answer ended";

  Read(C::ClientToServer, 20ms);
  Request(1, "POST", "/form", 90, 20ms);
  Read(C::ServerToClient, 22ms);
  // The 100 Continue comes before the request body and sets firstResponseByte. The 201 at 30 ms is
  // the real answer.
  Answer(1, 100, {}, 22ms);
  Read(C::ClientToServer, 24ms);
  Body(C::ClientToServer, "name=x", 24ms);
  End(C::ClientToServer, 24ms);
  Read(C::ServerToClient, 30ms);
  Answer(1, 201, {{"Content-Length", "0"}}, 30ms);
  End(C::ServerToClient, 30ms);

  ASSERT_EQ(collected_.exchanges.size(), 2u);
  EXPECT_EQ(builder_.OpenExchanges(), 0u);
  const http::Exchange& get = collected_.exchanges[0];
  EXPECT_EQ(get.connection, kId);
  EXPECT_EQ(get.request.method + " " + get.request.target, "GET /a.html");
  EXPECT_EQ(get.request.headersSize, 40);
  EXPECT_EQ(get.request.startedAt, t0_);
  EXPECT_TRUE(get.responded);
  EXPECT_FALSE(get.cutShort);
  EXPECT_EQ(get.response.status, 200);
  EXPECT_EQ(get.response.body.wireSize, gzip.size());
  const http::Decoded decoded = http::DecodeBody(get.response.body, get.response.headers);
  EXPECT_EQ(decoded.error, "");
  EXPECT_TRUE(decoded.bytes == page) << decoded.bytes.size() << " bytes decoded";
  EXPECT_DOUBLE_EQ(get.timings.requestSent, 0);
  EXPECT_DOUBLE_EQ(get.timings.firstResponseByte, 5);
  EXPECT_DOUBLE_EQ(get.timings.responseEnd, 8);

  const http::Exchange& post = collected_.exchanges[1];
  EXPECT_EQ(post.request.method, "POST");
  EXPECT_EQ(post.request.startedAt, t0_ + 20ms) << "begun with the block read after the first request ended";
  EXPECT_EQ(post.request.body.bytes, "name=x");
  EXPECT_EQ(post.response.status, 201) << "the 100 Continue is not the answer";
  EXPECT_DOUBLE_EQ(post.timings.firstResponseByte, 2) << "the interim answer was its first byte";
  EXPECT_DOUBLE_EQ(post.timings.requestSent, 4);
  EXPECT_DOUBLE_EQ(post.timings.responseEnd, 10);
}

// A connection that closes mid-answer must still yield its exchanges, each marked, with what was read;
// a request pipelined behind the first one began in the first one's block.
TEST_F(HttpExchangesTest, ExchangesOfAConnectionClosedMidAnswerAreCompletedAndMarkedCutShort) {
  using C = Direction;
  Read(C::ClientToServer, 0ms);
  Request(0, "GET", "/big", 30, 0ms);
  End(C::ClientToServer, 0ms);
  // The second request has no Read of its own, so it starts at the first block's time, t0_.
  Request(1, "GET", "/next", 31, 0ms);
  End(C::ClientToServer, 0ms);
  Read(C::ServerToClient, 3ms);
  Answer(0, 200, {{"Content-Length", "1000"}}, 3ms);
  Body(C::ServerToClient, "first part", 3ms);
  EXPECT_TRUE(collected_.exchanges.empty());
  EXPECT_EQ(builder_.OpenExchanges(), 2u);

  // Closing with both exchanges still open completes both, marks them cut short and hands them to
  // the listener.
  builder_.Closed(kId, false, t0_ + 9ms);

  ASSERT_EQ(collected_.exchanges.size(), 2u);
  EXPECT_EQ(builder_.OpenExchanges(), 0u);
  const http::Exchange& big = collected_.exchanges[0];
  EXPECT_TRUE(big.cutShort);
  EXPECT_TRUE(big.responded);
  EXPECT_EQ(big.response.body.bytes, "first part");
  // -1 marks an answer that never ended.
  EXPECT_DOUBLE_EQ(big.timings.responseEnd, -1);
  EXPECT_NE(http::HarEntry(big, "http").find("\"comment\":\"The connection closed before the response ended\""),
            std::string::npos);
  const http::Exchange& next = collected_.exchanges[1];
  EXPECT_EQ(next.request.target, "/next");
  EXPECT_EQ(next.request.startedAt, t0_);
  EXPECT_TRUE(next.cutShort);
  EXPECT_FALSE(next.responded);
}

// The words the Connections tab lists an exchange with, for each way an exchange can end.
TEST(ExchangeSummary, NamesRequestAnswerSizeAndTimesOrWhatCameInstead) {
  http::Exchange done;
  done.request.method = "GET";
  done.request.target = "/big.html";
  done.responded = true;
  done.response.status = 200;
  // 12 * 1024 + 300 = 12588 bytes, shown as "12 KB".
  done.response.body.wireSize = 12 * 1024 + 300;
  // In order: request sent 1, first byte 5.25 (shown "5.2 ms"), response end 35 (shown "35 ms").
  done.timings = {1, 5.25, 35};
  http::Exchange cut = done;
  cut.response.body.wireSize = 1;
  cut.timings.responseEnd = -1;
  cut.cutShort = true;
  http::Exchange unanswered = done;
  // The escape byte in the target is shown as '?'.
  unanswered.request.target = std::string("/\x1b[2J", 5);
  unanswered.responded = false;
  unanswered.cutShort = true;
  const std::pair<const http::Exchange*, std::string> cases[] = {
      {&done, "GET /big.html \u2192 200, 12 KB, first byte 5.2 ms, 35 ms"},
      {&cut, "GET /big.html \u2192 200, 1 byte, first byte 5.2 ms, cut short"},
      {&unanswered, "GET /?[2J \u2192 no answer"},
  };
  for (const auto& [exchange, words] : cases) EXPECT_EQ(ExchangeSummary(*exchange), words);
  // 3 * 1024 * 1024 + 400 * 1024 bytes is 3.390625 MB, shown rounded to one decimal as "3.4 MB".
  EXPECT_EQ(ByteSize(3 * 1024 * 1024 + 400 * 1024), "3.4 MB");
}

}  // namespace
}  // namespace tapline::log
