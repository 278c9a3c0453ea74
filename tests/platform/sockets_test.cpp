// The socket layer over real loopback sockets: which report reaches the owner when, with which error.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error_text.h"
#include "platform/sockets.h"
#include "tests/support/loopback.h"

namespace tapline::platform {
namespace {

// One value per SocketHandler callback, so tests can count reports and check their order.
enum class Seen { Acceptable, Connected, Readable, Writable, Ended, Notes, Established };

// error is 0 for callbacks that carry none.
struct Report {
  SocketId s;
  Seen what;
  int error;
};

// Records every report, and lets a test act inside one.
class Recorder final : public SocketHandler {
 public:
  std::vector<Report> reports;
  std::function<void(const Report&)> onReport;

  void OnAcceptable(SocketId s) override { Add({s, Seen::Acceptable, 0}); }
  void OnConnected(SocketId s, int error) override { Add({s, Seen::Connected, error}); }
  void OnReadable(SocketId s) override { Add({s, Seen::Readable, 0}); }
  void OnWritable(SocketId s) override { Add({s, Seen::Writable, 0}); }
  void OnEnded(SocketId s, int error) override { Add({s, Seen::Ended, error}); }
  void OnNotes(SocketId s) override { Add({s, Seen::Notes, 0}); }
  void OnEstablished(SocketId s) override { Add({s, Seen::Established, 0}); }

 private:
  // The report is stored before onReport runs, so inside onReport reports.size() already counts
  // it.
  void Add(const Report& r) {
    reports.push_back(r);
    if (onReport) onReport(r);
  }
};

// peers holds raw descriptors that the destructor closes: plain peers, other listeners and filler
// descriptors.
class SocketsTest : public ::testing::Test {
 protected:
  SocketsTest() : sockets(loop) {}
  ~SocketsTest() override {
    for (int fd : peers) ::close(fd);
  }

  int Count(SocketId s, Seen what) const {
    return static_cast<int>(std::count_if(recorder.reports.begin(), recorder.reports.end(),
                                          [&](const Report& r) { return r.s == s && r.what == what; }));
  }
  // Newest matching report, or nullptr; tests dereference it only after WaitFor has seen one.
  const Report* Last(SocketId s, Seen what) const {
    for (auto it = recorder.reports.rbegin(); it != recorder.reports.rend(); ++it) {
      if (it->s == s && it->what == what) return &*it;
    }
    return nullptr;
  }
  // Pumps the loop until s has at least count reports of that kind, giving up after 3000.
  bool WaitFor(SocketId s, Seen what, int count = 1) {
    return test::PumpUntil(loop, [&] { return Count(s, what) >= count; }, 3000);
  }

  // A listener of ours on an ephemeral loopback port.
  SocketId Listener(std::uint16_t& port) {
    // Binding to the loopback address and then reading LocalAddress back yields the port the
    // system picked.
    SocketId s;
    EXPECT_EQ(sockets.Open(AF_INET, s), 0);
    EXPECT_EQ(sockets.Bind(s, test::Address("127.0.0.1")), 0);
    EXPECT_EQ(sockets.Listen(s, 5), 0);
    Endpoint bound;
    EXPECT_EQ(sockets.LocalAddress(s, bound), 0);
    port = bound.Port();
    sockets.SetHandler(s, &recorder);
    return s;
  }

  // Our socket connected to a plain peer; the peer's descriptor is returned through `peer`.
  SocketId ConnectedPair(int& peer) {
    std::uint16_t port = 0;
    int listener = test::ListenLoopback(port);
    SocketId s;
    EXPECT_EQ(sockets.Open(AF_INET, s), 0);
    // The handler is set before Connect, so the connect's outcome has somewhere to go.
    sockets.SetHandler(s, &recorder);
    Endpoint to = test::Address("127.0.0.1");
    to.SetPort(port);
    EXPECT_EQ(sockets.Connect(s, to), 0);
    // The listener is only needed until its one connection is accepted.
    peer = test::AcceptWithin(listener, 2000);
    ::close(listener);
    peers.push_back(peer);
    EXPECT_TRUE(WaitFor(s, Seen::Connected));
    return s;
  }

  EventLoop loop;
  Sockets sockets;
  Recorder recorder;
  std::vector<int> peers;
};

// Two connections queue on the listener: Acceptable is reported once, not again until an Accept,
// then again because one still waits; a third Accept finds none, returns EAGAIN and leaves none as
// SocketId::None.
TEST_F(SocketsTest, AcceptIsReportedWhileAConnectionWaitsAndAgainAfterEachAccept) {
  std::uint16_t port = 0;
  SocketId listener = Listener(port);
  int a = test::ConnectLoopback(port);
  int b = test::ConnectLoopback(port);
  peers = {a, b};
  ASSERT_TRUE(WaitFor(listener, Seen::Acceptable));
  // Pumping on shows whether a second report would come without an Accept.
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(listener, Seen::Acceptable), 1) << "not again before Accept";
  SocketId first;
  Endpoint peer;
  ASSERT_EQ(sockets.Accept(listener, first, &peer), 0);
  EXPECT_EQ(peer.AddressText(), "127.0.0.1");
  ASSERT_TRUE(WaitFor(listener, Seen::Acceptable, 2)) << "the second waiting connection is reported";
  SocketId second;
  EXPECT_EQ(sockets.Accept(listener, second, nullptr), 0);
  SocketId none;
  EXPECT_EQ(sockets.Accept(listener, none, nullptr), EAGAIN) << "nothing left";
  EXPECT_EQ(none, SocketId::None);
}

TEST_F(SocketsTest, ConnectCompletesThroughOnConnectedThenOnWritableOnce) {
  int peer;
  SocketId s = ConnectedPair(peer);
  ASSERT_TRUE(WaitFor(s, Seen::Writable));
  EXPECT_EQ(Last(s, Seen::Connected)->error, 0);
  // ConnectedPair already waited for Connected, so exactly these two reports exist, in this order.
  ASSERT_EQ(recorder.reports.size(), 2u);
  EXPECT_EQ(recorder.reports[0].what, Seen::Connected);
  EXPECT_EQ(recorder.reports[1].what, Seen::Writable);
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(s, Seen::Writable), 1) << "no OnWritable while nothing was refused";
}

TEST_F(SocketsTest, RefusedConnectIsReportedLaterNeverInsideTheCallAndNothingFollows) {
  SocketId s;
  ASSERT_EQ(sockets.Open(AF_INET, s), 0);
  sockets.SetHandler(s, &recorder);
  Endpoint to = test::Address("127.0.0.1");
  // Nothing listens on this port, so the connect is refused; Connect itself still returns 0, and
  // the refusal arrives through OnConnected.
  to.SetPort(test::UnusedPort());
  EXPECT_EQ(sockets.Connect(s, to), 0);
  EXPECT_TRUE(recorder.reports.empty()) << "never reported inside the call";
  ASSERT_TRUE(WaitFor(s, Seen::Connected));
  EXPECT_EQ(Last(s, Seen::Connected)->error, ECONNREFUSED);
  test::PumpFor(loop, 50);
  EXPECT_EQ(recorder.reports.size(), 1u) << "nothing after a failed connect";
}

TEST_F(SocketsTest, AnIpv6SocketConnectsToAnIpv4AddressInItsMappedForm) {
  std::uint16_t port = 0;
  int listener = test::ListenLoopback(port);
  SocketId s;
  ASSERT_EQ(sockets.Open(AF_INET6, s), 0);
  sockets.SetHandler(s, &recorder);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  // An IPv4 endpoint is handed to an AF_INET6 socket; the test expects it to connect rather than
  // fail for its family.
  EXPECT_EQ(sockets.Connect(s, Endpoint::V4(loopback, port)), 0) << "not refused as of another family";
  int peer = test::AcceptWithin(listener, 2000);
  ::close(listener);
  ASSERT_GE(peer, 0);
  peers.push_back(peer);
  ASSERT_TRUE(WaitFor(s, Seen::Connected));
  EXPECT_EQ(Last(s, Seen::Connected)->error, 0);
}

// Worked numbers: "hello" and " world" make 11 bytes; reading 4 leaves 7, which re-arms Readable;
// reading those 7 empties the socket, so no third report follows and the next Receive fails with
// EAGAIN.
TEST_F(SocketsTest, ReadableIsReportedOnceUntilTheNextReceive) {
  int peer;
  SocketId s = ConnectedPair(peer);
  ASSERT_TRUE(test::SendAll(peer, "hello"));
  ASSERT_TRUE(WaitFor(s, Seen::Readable));
  ASSERT_TRUE(test::SendAll(peer, " world"));
  // The second send arrives while the first report is unanswered and must not cause another.
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(s, Seen::Readable), 1);
  int error = 0;
  EXPECT_EQ(sockets.Available(s, error), 11);
  char buf[4];
  EXPECT_EQ(sockets.Receive(s, buf, 4, error), 4);
  ASSERT_TRUE(WaitFor(s, Seen::Readable, 2)) << "data is still there, so the Receive armed it again";
  char rest[16];
  EXPECT_EQ(sockets.Receive(s, rest, sizeof rest, error), 7);
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(s, Seen::Readable), 2) << "nothing left: no further report";
  EXPECT_EQ(sockets.Receive(s, rest, sizeof rest, error), -1);
  EXPECT_EQ(error, EAGAIN);
}

// 64 KiB chunks go out until the kernel buffers refuse with EAGAIN; the one Writable so far is the
// connect's.
TEST_F(SocketsTest, WritableFollowsARefusedSendOnceThereIsRoomAgain) {
  int peer;
  SocketId s = ConnectedPair(peer);
  ASSERT_TRUE(WaitFor(s, Seen::Writable));
  std::string chunk(1 << 16, 'x');
  std::size_t total = 0;
  long r;
  int error = 0;
  while ((r = sockets.Send(s, chunk.data(), chunk.size(), error)) > 0) total += static_cast<std::size_t>(r);
  ASSERT_EQ(r, -1);
  ASSERT_EQ(error, EAGAIN);
  test::PumpFor(loop, 30);
  EXPECT_EQ(Count(s, Seen::Writable), 1) << "still full: no report yet";
  // Draining every byte on the peer makes room, which brings the second Writable.
  EXPECT_EQ(test::ReceiveUpTo(peer, total, 5000).size(), total);
  ASSERT_TRUE(WaitFor(s, Seen::Writable, 2));
  test::PumpFor(loop, 30);
  EXPECT_EQ(Count(s, Seen::Writable), 2) << "once, not repeatedly";
}

TEST_F(SocketsTest, OrderlyEndWithUnreadDataIsReportedAndTheDataCanStillBeRead) {
  int peer;
  SocketId s = ConnectedPair(peer);
  ASSERT_TRUE(test::SendAll(peer, "last words"));
  ::shutdown(peer, SHUT_WR);
  // The peer's FIN is reported as Ended with error 0 while 10 bytes are still unread; they come
  // out in one Receive, and then 0 marks the end.
  ASSERT_TRUE(WaitFor(s, Seen::Ended));
  EXPECT_EQ(Last(s, Seen::Ended)->error, 0);
  char buf[32];
  int error = 0;
  EXPECT_EQ(sockets.Receive(s, buf, sizeof buf, error), 10);
  EXPECT_EQ(std::string(buf, 10), "last words");
  EXPECT_EQ(sockets.Receive(s, buf, sizeof buf, error), 0);
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(s, Seen::Ended), 1);
  // The peer only ended its sending half: we can still send.
  EXPECT_EQ(sockets.Send(s, "reply", 5, error), 5);
  EXPECT_EQ(test::ReceiveUpTo(peer, 5, 2000), "reply");
}

TEST_F(SocketsTest, AResetIsReportedAsEndedWithItsErrorBeforeTheRoomToWrite) {
  int peer;
  SocketId s = ConnectedPair(peer);
  ASSERT_TRUE(WaitFor(s, Seen::Writable));
  // A send the socket refused waits for room; the peer resets instead of reading.
  std::string chunk(1 << 16, 'x');
  int error = 0;
  while (sockets.Send(s, chunk.data(), chunk.size(), error) > 0) {
  }
  ASSERT_EQ(error, EAGAIN);
  // Cleared so that the destructor does not close the descriptor handed to test::Reset.
  peers.clear();
  test::Reset(peer);
  ASSERT_TRUE(WaitFor(s, Seen::Ended));
  EXPECT_EQ(Last(s, Seen::Ended)->error, ECONNRESET);
  test::PumpFor(loop, 50);
  EXPECT_EQ(Count(s, Seen::Ended), 1);
  EXPECT_EQ(Count(s, Seen::Readable), 0);
  auto ended = std::find_if(recorder.reports.begin(), recorder.reports.end(),
                            [](const Report& r) { return r.what == Seen::Ended; });
  // Counts the Writable reports before the first Ended; only the connect's should be there.
  EXPECT_EQ(std::count_if(recorder.reports.begin(), ended, [](const Report& r) { return r.what == Seen::Writable; }), 1)
      << "only the connect's room to write comes before the reset: the refused send hears of the reset first";
}

TEST_F(SocketsTest, ASocketClosedInsideAReportHearsNothingMoreNorDoesTheOneReusingItsNumber) {
  int peerA, peerB;
  SocketId a = ConnectedPair(peerA);
  SocketId b = ConnectedPair(peerB);
  test::PumpFor(loop, 30);
  recorder.reports.clear();
  // Fill every lower free number, so that the one freed below is the lowest and gets taken next.
  std::vector<int> fillers;
  // Descriptors on /dev/null take every free number up to the higher of a and b; the first one
  // above that is closed again because it is not needed.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd > std::max(static_cast<int>(a), static_cast<int>(b))) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  peers.insert(peers.end(), fillers.begin(), fillers.end());
  ASSERT_TRUE(test::SendAll(peerA, "x"));
  ASSERT_TRUE(test::SendAll(peerB, "y"));
  // The pause lets both bytes arrive, so one poll sees both sockets ready.
  usleep(20000);
  // One poll finds both sockets readable; the first report closes the other socket and opens a new one,
  // which gets the freed number.
  SocketId reused = SocketId::None;
  recorder.onReport = [&](const Report& r) {
    // Only the first report acts, since reports.size() already includes it.
    if (recorder.reports.size() != 1) return;
    SocketId other = r.s == a ? b : a;
    sockets.Close(other);
    EXPECT_EQ(sockets.Open(AF_INET, reused), 0);
    // This holds only because every lower number is taken, which leaves the freed number as the
    // lowest free one.
    EXPECT_EQ(reused, other);
    sockets.SetHandler(reused, &recorder);
  };
  // One round of ready events: the other socket's readiness was gathered before it was closed.
  loop.ProcessReady();
  test::PumpFor(loop, 50);
  ASSERT_EQ(recorder.reports.size(), 1u) << "the closed socket's readiness must not reach the new socket";
}

TEST_F(SocketsTest, ListenerOnAPortInUseFailsWithAddressInUse) {
  std::uint16_t port = 0;
  int other = test::ListenLoopback(port);
  peers.push_back(other);
  SocketId s;
  ASSERT_EQ(sockets.Open(AF_INET, s), 0);
  // Another listener already holds the port, so binding the wildcard address to it fails.
  EXPECT_EQ(sockets.Bind(s, Endpoint::AnyV4(port)), EADDRINUSE);
  sockets.Close(s);
}

}  // namespace
}  // namespace tapline::platform
