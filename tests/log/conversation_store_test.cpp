/*
 * Checks the conversation store's bounds through a fixture that opens connections and feeds them
 * raw bytes and HTTP events, all under one timestamp. A flooded direction loses its oldest blocks
 * down to a per-direction limit while the other direction stays. Ended connections past a row
 * limit go oldest first while open ones stay, and response bodies past an HTTP byte limit are
 * emptied oldest first with their sizes kept. Network conditions mark their connection with the
 * log's words. Each test reads back through Find, All and the counters, which must equal what the
 * kept blocks, bodies and messages hold.
 */
#include "log/conversation_store.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/conditions/net_conditions.h"

namespace tapline::log {
namespace {

class ConversationStoreTest : public ::testing::Test {
 protected:
  // Opens with a default endpoint and the target example.org:80; a connection never told
  // ServerConnected stays Connecting.
  void Open(std::int32_t id) { store_.Opened(ConnectionOpened{id, platform::Endpoint{}, "example.org", 80, at_}); }
  void Send(std::int32_t id, Direction direction, const std::string& bytes) {
    DataRead event{id, direction, bytes.data(), static_cast<std::int32_t>(bytes.size()), at_, 0, false};
    store_.Data(event);
  }
  // Sums the kept block bytes of one direction, to compare against the store's limits and its own
  // counters.
  std::int64_t Kept(const Conversation& c, Direction direction) const {
    std::int64_t n = 0;
    for (const ConversationBlock& b : c.blocks) {
      if (b.direction == direction) n += static_cast<std::int64_t>(b.bytes.size());
    }
    return n;
  }

  ConversationStore store_;
  TimePoint at_ = std::chrono::system_clock::now();
};

// A flood in one direction must neither grow the store past its bound nor push out the other direction.
TEST_F(ConversationStoreTest, AFloodKeepsTheNewestMebibyteOfItsDirectionAndMarksWhatWent) {
  Open(1);
  Send(1, Direction::ClientToServer, "GET /big HTTP/1.1\r\n\r\n");
  const std::string chunk(256 * 1024, 'x');
  // Forty 256 KiB blocks, each with its index appended: 10 one-digit and 30 two-digit indexes add
  // 70 bytes in all, the 10 + 30 * 2 counted below.
  for (int i = 0; i < 40; ++i) Send(1, Direction::ServerToClient, chunk + std::to_string(i));
  const Conversation* c = store_.Find(1);
  ASSERT_NE(c, nullptr);
  EXPECT_LE(Kept(*c, Direction::ServerToClient), ConversationStore::kPerDirection);
  // The lower bound allows up to two blocks below the limit.
  EXPECT_GE(Kept(*c, Direction::ServerToClient), ConversationStore::kPerDirection - 2 * 256 * 1024);
  EXPECT_EQ(c->blocks.front().bytes, "GET /big HTTP/1.1\r\n\r\n") << "the request stays, its answer's start goes";
  EXPECT_EQ(c->blocks.back().bytes, chunk + "39") << "the newest block is kept whole";
  EXPECT_GT(c->bytesLetGo, 0);
  // The bound allows the request, one block for what went, and the server blocks that fit in the
  // limit plus one.
  EXPECT_LE(c->blocks.size(), 2u + ConversationStore::kPerDirection / chunk.size() + 1)
      << "what went is one mark, not a block each";
  // bytes[1] is the server-to-client count: all 40 blocks are counted, including the ones let go.
  EXPECT_EQ(c->bytes[1], 40 * static_cast<std::int64_t>(chunk.size()) + 10 + 30 * 2) << "the count is of everything";
  EXPECT_EQ(c->firstLine, "GET /big HTTP/1.1");
  EXPECT_EQ(store_.BytesKept(), Kept(*c, Direction::ClientToServer) + Kept(*c, Direction::ServerToClient));
}

// Ended connections are kept up to a bound, the oldest going first; open ones are never let go.
TEST_F(ConversationStoreTest, EndedRowsPastTheLimitGoOldestFirstAndOpenOnesStay) {
  Open(1);  // stays open through everything
  // Opens kEndedRows + 10 ended connections, ids 2 through last, so the ten oldest, 2 to 11, must
  // go and 12 is the oldest kept.
  const auto last = static_cast<std::int32_t>(ConversationStore::kEndedRows) + 11;
  for (std::int32_t id = 2; id <= last; ++id) {
    Open(id);
    Send(id, Direction::ClientToServer, "ping\r\n");
    store_.Closed(id, true, at_);
  }
  EXPECT_EQ(store_.All().size(), ConversationStore::kEndedRows + 1);
  ASSERT_NE(store_.Find(1), nullptr);
  EXPECT_EQ(store_.Find(1)->state, ConversationState::Connecting);
  EXPECT_EQ(store_.Find(11), nullptr) << "the oldest ended ones went";
  ASSERT_NE(store_.Find(12), nullptr);
  EXPECT_EQ(store_.Find(12)->state, ConversationState::Ended);
  // Each kept ended connection holds "ping\r\n", 6 bytes; the open one sent nothing.
  EXPECT_EQ(store_.BytesKept(), static_cast<std::int64_t>(ConversationStore::kEndedRows) * 6);
  const std::uint64_t removals = store_.Removals();
  store_.Clear();
  EXPECT_TRUE(store_.All().empty());
  EXPECT_EQ(store_.BytesKept(), 0);
  // Clear counts as removals, so the counter rises.
  EXPECT_GT(store_.Removals(), removals);
}

// Exchanges and WebSocket messages reach their connection; past the store's bound the oldest bodies go
// (their sizes stay, marked truncated), and a connection closed mid-answer still lists its exchange.
TEST_F(ConversationStoreTest, HttpIsKeptPerConnectionWithinItsBoundOldestBodiesFirst) {
  const std::string big(20 << 20, 'b');
  // Plays one exchange: raw request bytes, then the request head, its end, the answer head and a
  // 20 MiB body, and the answer's end only when finish is set.
  auto exchange = [&](std::int32_t id, bool finish) {
    Send(id, Direction::ClientToServer, "GET / HTTP/1.1\r\n\r\n");
    http::RequestHead request;
    request.method = "GET";
    request.target = "/" + std::to_string(id);
    HttpEvent event{id, Direction::ClientToServer, at_};
    event.request = &request;
    store_.Http(event);
    http::MessageEnd end;
    event = HttpEvent{id, Direction::ClientToServer, at_};
    event.end = &end;
    store_.Http(event);
    http::ResponseHead response;
    response.status = 200;
    event = HttpEvent{id, Direction::ServerToClient, at_};
    event.response = &response;
    store_.Http(event);
    event = HttpEvent{id, Direction::ServerToClient, at_};
    event.body = big.data();
    event.bodyLength = big.size();
    store_.Http(event);
    event = HttpEvent{id, Direction::ServerToClient, at_};
    event.end = &end;
    if (finish) store_.Http(event);
  };
  // Four finished exchanges with 20 MiB bodies each, then a fifth left without the answer's end.
  for (std::int32_t id = 1; id <= 4; ++id) {
    Open(id);
    exchange(id, true);
  }
  Open(5);
  exchange(5, false);
  http::WebSocketMessage message;
  // Ten bytes over the payload bound: the kept payload is cut to kMessagePayload while length
  // keeps the full size.
  message.payload = std::string(ConversationStore::kMessagePayload + 10, 'm');
  message.length = message.payload.size();
  HttpEvent event{5, Direction::ServerToClient, at_};
  event.webSocket = &message;
  store_.Http(event);
  EXPECT_TRUE(store_.Find(5)->exchanges.empty()) << "its answer has not ended";
  // Closing lists the unfinished exchange, marked cutShort.
  store_.Closed(5, false, at_);

  ASSERT_EQ(store_.Find(5)->exchanges.size(), 1u);
  EXPECT_TRUE(store_.Find(5)->exchanges[0].cutShort);
  ASSERT_EQ(store_.Find(5)->messages.size(), 1u);
  EXPECT_EQ(store_.Find(5)->messages[0].message.payload.size(), ConversationStore::kMessagePayload);
  EXPECT_EQ(store_.Find(5)->messages[0].message.length, ConversationStore::kMessagePayload + 10);
  EXPECT_LE(store_.HttpBytesKept(), ConversationStore::kHttpTotal);
  const http::Exchange& oldest = store_.Find(1)->exchanges.at(0);
  EXPECT_EQ(oldest.request.target, "/1");
  EXPECT_TRUE(oldest.response.body.bytes.empty()) << "the oldest body went first";
  EXPECT_TRUE(oldest.response.body.truncated);
  EXPECT_EQ(oldest.response.body.wireSize, big.size());
  EXPECT_EQ(store_.Find(5)->exchanges[0].response.body.bytes.size(), http::kBodyKeptBytes) << "the newest stays";
  std::int64_t kept = 0;
  for (const auto& [id, c] : store_.All()) {
    for (const http::Exchange& x : c.exchanges) kept += static_cast<std::int64_t>(x.response.body.bytes.size());
    for (const ConversationMessage& m : c.messages) kept += static_cast<std::int64_t>(m.message.payload.size());
  }
  // HttpBytesKept must equal the body and message bytes actually held across every connection.
  EXPECT_EQ(store_.HttpBytesKept(), kept);
}

// A connection that a network condition cut, reset or stalled says so, with the log's words; the others
// are untouched, and a condition for a connection no longer kept changes nothing.
TEST_F(ConversationStoreTest, ConditionsMetMarkTheirConnectionWithTheLogsWords) {
  using engine::ConditionEvent;
  using engine::ConditionEventText;
  using engine::Toward;
  // The condition texts come from ConditionEventText, with thousands separators as in "1,000" and
  // "65,536".
  const std::string cut = ConditionEventText(ConditionEvent::Cut, 1000, Toward::Client);
  const std::string reset = ConditionEventText(ConditionEvent::Reset, 64 * 1024, Toward::Server);
  const std::string stalled = ConditionEventText(ConditionEvent::Stall, 10, Toward::Client);
  for (std::int32_t id = 1; id <= 4; ++id) {
    Open(id);
    store_.ServerConnected(id, platform::Endpoint{}, at_);
    Send(id, Direction::ClientToServer, "GET / HTTP/1.1\r\n\r\n");
  }
  // 1 is cut: both streams end in order.
  store_.ConditionMet(1, Direction::ServerToClient, cut, at_);
  store_.StreamEnded(1, Direction::ServerToClient, at_);
  store_.StreamEnded(1, Direction::ClientToServer, at_);
  store_.Closed(1, true, at_);
  // 2 is reset.
  store_.ConditionMet(2, Direction::ClientToServer, reset, at_);
  store_.Closed(2, false, at_);
  // 3 is stalled and stays open; later a reset ends it too.
  store_.ConditionMet(3, Direction::ServerToClient, stalled, at_);
  // Version counts changes; a condition for an unknown id must leave it as it was.
  const std::uint64_t before = store_.Version();
  store_.ConditionMet(99, Direction::ServerToClient, cut, at_);  // no such connection
  EXPECT_EQ(store_.Version(), before);

  const Conversation* c1 = store_.Find(1);
  const Conversation* c2 = store_.Find(2);
  const Conversation* c3 = store_.Find(3);
  const Conversation* c4 = store_.Find(4);
  ASSERT_TRUE(c1 && c2 && c3 && c4);
  EXPECT_EQ(c1->conditionWord, "Cut");
  EXPECT_EQ(c1->conditionText, "Cut after 1,000 bytes toward the Client");
  // Cut and then closed with true gives Ended; reset and closed with false gives Failed below; the
  // stalled one, connected and never closed, stays Open.
  EXPECT_EQ(c1->state, ConversationState::Ended);
  EXPECT_EQ(c2->conditionWord, "Reset");
  EXPECT_EQ(c2->conditionText, "Reset after 65,536 bytes toward the Server");
  EXPECT_EQ(c2->state, ConversationState::Failed);
  EXPECT_EQ(c3->conditionWord, "Stalled");
  EXPECT_EQ(c3->conditionText, "Stalled after 10 bytes toward the Client");
  EXPECT_EQ(c3->state, ConversationState::Open);
  EXPECT_TRUE(c4->conditionWord.empty() && c4->conditionText.empty());

  store_.ConditionMet(3, Direction::ClientToServer, reset, at_);
  EXPECT_GT(store_.Version(), before);
  EXPECT_EQ(c3->conditionWord, "Reset") << "the last condition met names the state";
  EXPECT_EQ(c3->conditionText, stalled + "\n" + reset) << "every condition met is said";

  // A new run's connection 1 starts unmarked.
  store_.Clear();
  Open(1);
  EXPECT_TRUE(store_.Find(1)->conditionWord.empty() && store_.Find(1)->conditionText.empty());
}

}  // namespace
}  // namespace tapline::log
