// Network conditions on real connections through the relay: what each one lets through, when, and how
// the connection ends; the precise figures are the benchmark's.
#include <netinet/tcp.h>

#include <chrono>

#include "tests/engine/relay_fixture.h"

namespace tapline::test {
namespace {

using Clock = std::chrono::steady_clock;

// Adds to the relay fixture a reader that collects everything one socket yields until the peer
// ends the stream, so a test can check both the bytes and the way the connection ended.
class RelayConditions : public RelayFixture {
 protected:
  // Reads until the peer's end or an error; `error` says which error ended it (0 for an orderly end).
  std::string ReadToEnd(int fd, int& error, int ms = 5000) {
    std::string out;
    // -1 means the stream has not ended yet; the predicate stops the pump only once a read turns
    // it into 0 or an errno, and on a timeout it stays -1.
    error = -1;
    SetNonBlocking(fd);
    PumpUntil(loop, [&] {
      char buf[65536];
      // Drains all that is ready in one wake-up; EAGAIN or EWOULDBLOCK leaves error at -1, so the
      // predicate returns false and the loop keeps pumping.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          out.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) error = 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return error != -1;
      }
    }, ms);
    return out;
  }
};

TEST_F(RelayConditions, ADelayOnBothDirectionsAddsItTwiceToARoundTripAndKeepsOrder) {
  conditions.toServer.delayMs = 100;
  conditions.toClient.delayMs = 100;
  Open o = OpenOne();
  EXPECT_TRUE(window.Has("Conditions toward the Server: delay 100 ms; toward the Client: delay 100 ms"));
  // The clock starts before either send, so the round trip spans the delay toward the Server and
  // the delay back: at least 100 + 100 = 200 ms.
  auto start = Clock::now();
  ASSERT_TRUE(SendAll(o.client, "ping-1"));
  ASSERT_TRUE(SendAll(o.client, "ping-2"));
  // Both pings arrive as one 12-byte read in the order they were sent, so the delay holds them
  // without reordering.
  ASSERT_EQ(Receive(o.peer, 12), "ping-1ping-2") << "order kept";
  ASSERT_TRUE(SendAll(o.peer, "pong"));
  ASSERT_EQ(Receive(o.client, 4), "pong");
  auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(roundTrip, 200) << "each way waited its 100 ms";
  EXPECT_LT(roundTrip, 600) << "and not much more";
}

TEST_F(RelayConditions, ARateHoldsTheBytesAsBufferedAndLetsThemThroughNoFasterThanAsked) {
  conditions.toClient.rateBytesPerSecond = 256 * 1024;
  Open o = OpenOne();
  const std::string data(512 * 1024, 'r');
  // The Server side writes from its own thread because SendAll would block while the rate holds
  // the bytes back, and this thread has to keep the relay's loop turning.
  std::thread server([&] { SendAll(o.peer, data); });
  auto start = Clock::now();
  std::int64_t peakBuffered = 0;
  std::string got;
  SetNonBlocking(o.client);
  PumpUntil(loop, [&] {
    // Sampled on each pass of the loop, so the peak is the largest amount the relay held at any
    // sampled moment.
    peakBuffered = std::max(peakBuffered, relay.Counts().ServerToClientBuffered);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(o.client, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.size() >= data.size();
  }, 10000);
  server.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(got == data) << got.size() << " bytes";
  EXPECT_GE(seconds, 1.8) << "512 KB at 256 KB/s takes two seconds (one bucket may go at once)";
  EXPECT_GT(peakBuffered, 0) << "what the rate holds shows as buffered";
  EXPECT_LE(peakBuffered, relay.HighMark) << "and stays under the mark: TCP slows the sender";
}

TEST_F(RelayConditions, ACutAfterNBytesDeliversExactlyNThenEndsBothSidesInOrder) {
  conditions.toClient.cutAfter = 1000;
  Open o = OpenOne();
  ASSERT_TRUE(SendAll(o.peer, std::string(3000, 'c')));
  int clientEnd = -1, serverEnd = -1;
  EXPECT_EQ(ReadToEnd(o.client, clientEnd).size(), 1000u);
  EXPECT_EQ(clientEnd, 0) << "an orderly end, not a reset";
  ::shutdown(o.client, SHUT_WR);
  EXPECT_EQ(ReadToEnd(o.peer, serverEnd), "");
  EXPECT_EQ(serverEnd, 0);
  ::close(o.peer);
  Forget(o.peer);
  ASSERT_TRUE(WaitGone());
  Settle();
  EXPECT_TRUE(window.Has(std::to_string(o.n) + ": Cut after 1,000 bytes toward the Client"));
  // Only the 1000 forwarded bytes count toward the total, and nothing stays buffered, so the other
  // 2000 are not held.
  EXPECT_EQ(relay.Counts().ServerToClientTotal, 1000);
  EXPECT_EQ(relay.Counts().ServerToClientBuffered, 0);
}

TEST_F(RelayConditions, AResetAfterNBytesDeliversThemFirstThenResetsBothConnections) {
  conditions.toServer.resetAfter = 5000;
  Open o = OpenOne();
  ASSERT_TRUE(SendAll(o.client, std::string(8000, 'x')));
  int serverEnd = -1, clientEnd = -1;
  // Exactly 5000 of the 8000 bytes arrive before the reset, and then both sockets see ECONNRESET
  // instead of an orderly end.
  EXPECT_EQ(ReadToEnd(o.peer, serverEnd).size(), 5000u);
  EXPECT_EQ(serverEnd, ECONNRESET);
  ReadToEnd(o.client, clientEnd);
  EXPECT_EQ(clientEnd, ECONNRESET);
  ASSERT_TRUE(WaitGone());
  Settle();
  EXPECT_TRUE(window.Has(std::to_string(o.n) + ": Reset after 5,000 bytes toward the Server"));
}

TEST_F(RelayConditions, AStallHoldsTheRestOpenAndBoundedUntilTheConditionIsLifted) {
  conditions.toServer.stallAfter = 100;
  Open o = OpenOne();
  SetNonBlocking(o.client);
  const std::string chunk(64 * 1024, 's');
  std::int64_t sent = 0;
  // The predicate never returns true, so the Client writes for the whole second, as much as the
  // relay and the kernel will take.
  PumpUntil(loop, [&] {
    ssize_t n = ::send(o.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += n;
    return false;
  }, 1000);
  // Only the 100 bytes before the stall reach the Server, even with a second to wait for them.
  EXPECT_EQ(Receive(o.peer, 100, 1000).size(), 100u);
  EXPECT_EQ(relay.Counts().ClientToServerTotal, 100);
  std::int64_t held = relay.Counts().ClientToServerBuffered;
  EXPECT_GT(held, 0) << "the held bytes show";
  EXPECT_LE(held, relay.HighMark) << "and stay under the mark";
  EXPECT_GT(sent, held) << "the rest waits in the kernel's buffers: TCP holds the sender";
  EXPECT_TRUE(window.Has(std::to_string(o.n) + ": Stalled after 100 bytes toward the Server"));
  EXPECT_NE(relay.Connections(), nullptr) << "the connections stay open";

  // Lifted during the run: everything sent comes through.
  relay.SetConditions(engine::NetConditions{});
  // Everything past the first 100 bytes was held by the relay or by the kernel, and all sent - 100
  // bytes now arrive.
  std::string rest = Receive(o.peer, static_cast<std::size_t>(sent - 100), 5000);
  EXPECT_EQ(static_cast<std::int64_t>(rest.size()), sent - 100);
  EXPECT_TRUE(window.Has("Conditions toward the Server: none; toward the Client: none"));
}

}  // namespace
}  // namespace tapline::test
