// Connections through a running relay: set-up, the ways they end, and what is logged for each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/engine/relay_fixture.h"

namespace tapline::test {
namespace {

using RelayConnection = RelayFixture;

std::uint16_t LocalPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(RelayConnection, RefusedServerConnectIsLoggedAndTheConnectionRemoved) {
  // The relay is pointed at a port the test expects nothing to listen on, so its connect is
  // refused.
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(UnusedPort())));
  int client = ConnectLoopback(relay.LocalPort());
  fds.push_back(client);
  // Waits for at least two recorded connection counts. The checks below expect a 1 among them and
  // a final 0.
  ASSERT_TRUE(PumpUntil(loop, [&] { return window.connectionHistory.size() >= 2; }));
  ASSERT_TRUE(WaitGone());
  Settle();
  // The number is taken from the last view line, which starts with "<number>: ". std::stol stops
  // at the colon, so "3: Disconnected from Client" gives 3.
  std::int32_t number = static_cast<std::int32_t>(std::stol(window.Texts().back()));
  EXPECT_EQ(window.About(static_cast<std::uint32_t>(number)), (V{Msg("Client connected; 127.0.0.1:" + std::to_string(LocalPortOf(client))),
                                Msg("Connecting to Server"), Inf("Could not connect to Server"),
                                Inf("Connection refused"), Msg("Disconnected from Client")}));
  EXPECT_EQ(window.connectionHistory.back(), 0);
  EXPECT_NE(std::find(window.connectionHistory.begin(), window.connectionHistory.end(), 1),
            window.connectionHistory.end());
  // An empty result means the relay closed the client without sending it anything.
  EXPECT_EQ(ReceiveToEnd(client, 2000), "") << "the client is let go";
}

TEST_F(RelayConnection, ServerConnectStillUnansweredAtTheConnectTimeoutFailsAsTimedOut) {
  std::uint16_t remote = 0;
  int listener = ListenFullLoopback(remote, fds);  // SYNs to it go unanswered
  ASSERT_GE(listener, 0);
  fds.push_back(listener);
  // A short connect timeout keeps the wait on the unanswered connect brief.
  connectTimeout = 1;
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(remote)));
  std::int32_t s;
  int client = Client(s);
  ASSERT_TRUE(WaitGone());
  Settle();
  // The timeout is reported with the reason "Connection timed out", in the same place a refusal
  // puts "Connection refused".
  EXPECT_EQ(window.About(s), (V{Msg("Client connected; 127.0.0.1:" + std::to_string(LocalPortOf(client))),
                                Msg("Connecting to Server"), Inf("Could not connect to Server"),
                                Inf("Connection timed out"), Msg("Disconnected from Client")}));
  EXPECT_EQ(relay.Counts().ConnectionCount, 0);
  EXPECT_EQ(ReceiveToEnd(client, 2000), "") << "the client is let go";
}

TEST_F(RelayConnection, DataBothWaysIsForwardedLoggedAndCounted) {
  std::uint16_t port = 0;
  int server = Server(port);
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port)));
  std::int32_t number;
  int client = Client(number);
  int peer = Accept(server);
  // The server side has to be connected first, so the ping is forwarded at once and not buffered.
  ASSERT_TRUE(WaitLine(std::to_string(number) + ": Connected to Server"));
  ASSERT_TRUE(SendAll(client, "ping\r\n"));
  EXPECT_EQ(Receive(peer, 6, 3000), "ping\r\n");
  ASSERT_TRUE(SendAll(peer, "pong\r\n"));
  EXPECT_EQ(Receive(client, 6, 3000), "pong\r\n");
  // The second direction's total must reach 6 before the window's counters are compared.
  ASSERT_TRUE(PumpUntil(loop, [&] { return relay.Counts().ServerToClientTotal == 6; }));
  Settle();
  EXPECT_EQ(window.Count(Counter::ClientToServerTotal), 6);
  EXPECT_EQ(window.Count(Counter::ServerToClientTotal), 6);
  EXPECT_EQ(window.Count(Counter::Connections), 1);
  std::string n = std::to_string(number);
  std::vector<std::string> all = window.Texts();
  // Each data header is followed directly by its text line.
  auto at = std::find(all.begin(), all.end(), n + ": Client to Server (6 bytes)");
  ASSERT_NE(at, all.end());
  EXPECT_EQ(*(at + 1), "ping");
  at = std::find(all.begin(), all.end(), n + ": Server to Client (6 bytes)");
  ASSERT_NE(at, all.end());
  EXPECT_EQ(*(at + 1), "pong");
}

TEST_F(RelayConnection, ClientDataBeforeTheServerConnectIsBufferedThenSent) {
  std::uint16_t port = 0;
  int server = Server(port, 0);
  // Fill the server's accept queue so that the relay's connect stays pending until the test makes room.
  int blocker = ConnectLoopback(port);
  fds.push_back(blocker);
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port)));
  std::int32_t number;
  int client = Client(number);
  ASSERT_TRUE(SendAll(client, "early bytes\n"));
  std::string n = std::to_string(number);
  ASSERT_TRUE(WaitLine(n + ": Client to Server (12 bytes)"));
  // If the connect has already completed, the pending case cannot be produced on this system and
  // the test stops here.
  if (window.Has(n + ": Connected to Server")) GTEST_SKIP() << "this system completed the connect at once";
  // The 12 early bytes wait in the relay and none have been counted as sent.
  EXPECT_EQ(window.Count(Counter::ClientToServerBuffered), 12);
  EXPECT_EQ(window.Count(Counter::ClientToServerTotal), 0);
  // Make room: the relay's retried connect now completes and the backlog moves on.
  Accept(server);
  int peer = -1;
  // Accepts with no wait while the loop keeps pumping, for up to 10 s, until the relay's connect
  // shows up.
  ASSERT_TRUE(PumpUntil(loop, [&] {
    peer = AcceptWithin(server, 0);
    return peer >= 0;
  }, 10000));
  fds.push_back(peer);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(WaitLine(n + ": Connected to Server", 10000));
  EXPECT_EQ(Receive(peer, 12, 3000), "early bytes\n");
  ASSERT_TRUE(PumpUntil(loop, [&] { return relay.Counts().ClientToServerTotal == 12; }));
  EXPECT_EQ(window.Count(Counter::ClientToServerBuffered), 0);
}

TEST_F(RelayConnection, ADeafServerHoldsTheBacklogAtTheMarkAndLosesNothingOnceItReads) {
  std::uint16_t port = 0;
  int server = Server(port);
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port)));
  relay.SetDetailLevel(0);
  std::int32_t number;
  int client = Client(number);
  int peer = Accept(server);
  ASSERT_TRUE(WaitLine(std::to_string(number) + ": Connected to Server"));
  // 24 MiB, 25,165,824 bytes, far more than the relay takes below its mark.
  const std::size_t size = 24 << 20;
  std::string data(size, ' ');
  // A fixed seed makes the data the same on every run.
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  // SendAll blocks once the relay stops reading, so it runs on its own thread while this thread
  // pumps the loop.
  std::thread sender([&] { SendAll(client, data); });
  // The server reads nothing: the relay takes up to its mark and then leaves the client to TCP.
  std::int64_t peak = 0;
  // The predicate never returns true, so the loop runs the full 1.5 s while the buffered peak is
  // recorded.
  PumpUntil(loop, [&] {
    peak = std::max(peak, relay.Counts().ClientToServerBuffered);
    return false;
  }, 1500);
  EXPECT_LE(peak, relay.HighMark) << "a read never takes more than the room below the mark";
  // The peak lies within one read step of the mark and never above it.
  EXPECT_GE(peak, relay.HighMark - static_cast<std::int64_t>(engine::ReadStep)) << "the backlog reached the mark";
  EXPECT_LT(relay.Counts().ClientToServerBuffered + relay.Counts().ClientToServerTotal, static_cast<std::int64_t>(size) / 2)
      << "the rest waits on the client's side";
  std::string got;
  // The server's side is drained on a thread so that the loop can keep forwarding at the same
  // time.
  std::thread reader([&] { got = ReceiveUpTo(peer, size, 30000); });
  ASSERT_TRUE(PumpUntil(loop, [&] {
    peak = std::max(peak, relay.Counts().ClientToServerBuffered);
    return relay.Counts().ClientToServerTotal == static_cast<std::int64_t>(size);
  }, 30000));
  sender.join();
  reader.join();
  // The mark also holds while the backlog drains.
  EXPECT_LE(peak, relay.HighMark);
  EXPECT_EQ(relay.Counts().ClientToServerBuffered, 0);
  EXPECT_TRUE(got == data) << "bytes arrive complete and in order";
  // The fixture's counter checks ran more than ten times along the way.
  EXPECT_GT(counterChecks, 10);
}

TEST_F(RelayConnection, ManyDeafServersTogetherHoldNoMoreThanTheTotalMarkAndLoseNothing) {
  // Eight connections whose servers do not read, each side allowed half the total: without the total mark
  // they would hold four times it.
  relay.HighMark = 64 * 1024;
  relay.LowMark = 32 * 1024;
  relay.TotalMark = 128 * 1024;
  relay.SetDetailLevel(0);
  constexpr int Count = 8;
  // 8 * 16 KiB = 128 KiB, so the peak may reach 256 KiB at most.
  const std::int64_t slack = Count * 16 * 1024;  // an empty side past the total still reads one small step
  // A reference, so every read sees the window's current peak.
  const std::int64_t& peak = window.peakBuffered;  // after every change of the counters
  std::uint16_t port = 0;
  int server = Server(port, Count);
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port)));
  std::vector<int> clients, peers;
  for (int i = 0; i < Count; ++i) {
    std::int32_t s;
    clients.push_back(Client(s));
    peers.push_back(Accept(server));
    ASSERT_GE(peers.back(), 0);
    // Non-blocking sockets let push and the drain loop return at once instead of stalling the
    // pumping thread.
    SetNonBlocking(clients.back());
    SetNonBlocking(peers.back());
  }
  // Every client pushes 5 MB, more than the kernel's buffers on the way hold; the servers take nothing
  // for a second and a half.
  const std::int64_t each = 5 << 20;
  std::vector<std::int64_t> sent(Count, 0), got(Count, 0);
  std::vector<char> chunk(64 * 1024, 'd');
  auto push = [&] {
    for (int i = 0; i < Count; ++i) {
      std::int64_t left = each - sent[i];
      if (left <= 0) continue;
      // At most 64 KiB per client per call. A short or failed send only advances sent[i] by what
      // was taken. MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
      ssize_t n = ::send(clients[i], chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, 65536)), MSG_NOSIGNAL);
      if (n > 0) sent[i] += n;
    }
  };
  // For 1.5 s the clients push and nothing is read, so the relay's buffers fill up to the total
  // mark.
  PumpUntil(loop, [&] {
    push();
    return false;
  }, 1500);
  EXPECT_GE(peak, relay.TotalMark) << "the backlog reached the total mark";
  EXPECT_LE(peak, relay.TotalMark + slack) << "and went past it by no more than a small step a side";
  // The servers read now: every byte pushed arrives, and nothing stays buffered.
  std::int64_t pushedAll = 0;
  // Each pass pushes what is left and drains every server until 8 * 5 MiB = 41,943,040 bytes have
  // arrived.
  ASSERT_TRUE(PumpUntil(loop, [&] {
    push();
    char buf[65536];
    std::int64_t all = 0;
    for (int i = 0; i < Count; ++i) {
      // Reads until recv would block or the stream ends.
      for (ssize_t n; (n = ::recv(peers[i], buf, sizeof buf, 0)) > 0;) got[i] += n;
      all += got[i];
    }
    pushedAll = all;
    return all == Count * each;
  }, 30000)) << pushedAll << " of " << Count * each;
  EXPECT_LE(peak, relay.TotalMark + slack);
  EXPECT_EQ(relay.Counts().ClientToServerTotal, Count * each);
  EXPECT_EQ(relay.Counts().ClientToServerBuffered, 0);
}

TEST_F(RelayConnection, OutOfMemoryIsReportedOnlyWhenNothingIsLeftToDrain) {
  std::string path = ::testing::TempDir() + "oom-log.txt";
  std::uint16_t port = 0;
  int server = Server(port);
  // The fourth argument gives the log file that is read back at the end.
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port), "0", path));
  Settle();
  // While paused, the message below is queued and not yet shown.
  relay.Pause();
  relay.Log.LogMessage("queued while paused");
  // Every allocation fails: the queue is shown to make room, then the client is given up.
  heap.SetFailing(true);
  int client = ConnectLoopback(relay.LocalPort());
  fds.push_back(client);
  // The queued message reaching the view shows that the queue was emptied to make room.
  EXPECT_TRUE(PumpUntil(loop, [&] { return window.Has("queued while paused"); }));
  EXPECT_EQ(ReceiveToEnd(client, 3000), "") << "the client is let go";
  heap.SetFailing(false);
  EXPECT_EQ(relay.Counts().ConnectionCount, 0);
  // At least one allocation failed while failing was on.
  EXPECT_GT(heap.Failures(), 0);
  relay.Resume();
  Settle();
  // The lines that could not be allocated are in the file only.
  relay.StopByUser(false);
  Settle();
  std::ifstream in(path, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // The file writes lines ending in CRLF.
  EXPECT_NE(file.str().find(": Out of memory\r\n"), std::string::npos) << file.str();
  EXPECT_NE(file.str().find(": Disconnected from Client\r\n"), std::string::npos);
  // The lines that could not be allocated never reach the view.
  for (const ViewLine& l : window.lines) EXPECT_EQ(l.text.find("Out of memory"), std::string::npos);
  (void)server;
}

using RelayEnding = RelayFixture;

TEST_F(RelayEnding, ClientClosingIsPassedOnAndTheConnectionEndsWhenTheServerFollows) {
  Open o = OpenOne();
  ASSERT_TRUE(SendAll(o.client, "bye\n"));
  ::shutdown(o.client, SHUT_WR);
  // The server gets the data and then end of stream, so the relay passed on the client's half
  // close.
  EXPECT_EQ(ReceiveToEnd(o.peer, 3000), "bye\n") << "the server sees the data, then the end";
  ASSERT_TRUE(SendAll(o.peer, "ok\n"));
  ::shutdown(o.peer, SHUT_WR);
  // The client can still read after shutting its write side down.
  EXPECT_EQ(ReceiveToEnd(o.client, 3000), "ok\n") << "the half-closed client still gets the answer";
  ASSERT_TRUE(WaitGone());
  Settle();
  // The client's end is logged before the answer. Both "Disconnected from" lines come last, server
  // first.
  EXPECT_EQ(Tail(o.n, 3), (V{Msg("Client to Server (4 bytes)"), Msg("Client disconnected"),
                             Msg("Server to Client (3 bytes)"), Msg("Server disconnected"),
                             Msg("Disconnected from Server"), Msg("Disconnected from Client")}));
  EXPECT_EQ(window.Count(Counter::Connections), 0);
  EXPECT_EQ(window.Count(Counter::ClientToServerBuffered), 0);
  EXPECT_EQ(window.Count(Counter::ServerToClientBuffered), 0);
}

TEST_F(RelayEnding, ServerClosingFirstIsPassedOnToTheClient) {
  Open o = OpenOne();
  ASSERT_TRUE(SendAll(o.peer, "done\n"));
  ::close(o.peer);
  Forget(o.peer);
  // The data sent before the close still reaches the client, followed by end of stream.
  EXPECT_EQ(ReceiveToEnd(o.client, 3000), "done\n");
  ::close(o.client);
  Forget(o.client);
  ASSERT_TRUE(WaitGone());
  Settle();
  EXPECT_EQ(Tail(o.n, 3), (V{Msg("Server to Client (5 bytes)"), Msg("Server disconnected"),
                             Msg("Client disconnected"), Msg("Disconnected from Server"),
                             Msg("Disconnected from Client")}));
}

TEST_F(RelayEnding, ClientResetEndsTheConnectionAtOnce) {
  Open o = OpenOne();
  Reset(o.client);
  Forget(o.client);
  ASSERT_TRUE(WaitGone());
  Settle();
  // A reset is logged as Inf lines with the reason. Only the other side is then disconnected by
  // the relay.
  EXPECT_EQ(Tail(o.n, 3), (V{Inf("Client disconnected"), Inf("Connection reset by peer"),
                             Msg("Disconnected from Server")}));
  // An empty result means the relay closed the server without sending it anything.
  EXPECT_EQ(ReceiveToEnd(o.peer, 2000), "") << "the server is let go";
}

TEST_F(RelayEnding, ServerResetEndsTheConnectionAtOnce) {
  Open o = OpenOne();
  Reset(o.peer);
  Forget(o.peer);
  ASSERT_TRUE(WaitGone());
  Settle();
  EXPECT_EQ(Tail(o.n, 3), (V{Inf("Server disconnected"), Inf("Connection reset by peer"),
                             Msg("Disconnected from Client")}));
  EXPECT_EQ(ReceiveToEnd(o.client, 2000), "");
}

TEST_F(RelayEnding, AResetWithBytesWaitingForThatSideIsLoggedAsAReset) {
  // A reset reported together with room to write must not read as a failed send.
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "server resets");
    Open o = OpenOne();
    // victim is the side that resets. sender writes towards it, so bytes are waiting for the
    // victim when the reset comes.
    int victim = clientResets ? o.client : o.peer;
    int sender = clientResets ? o.peer : o.client;
    // A reference to the counter of bytes waiting for the victim: server to client when the client
    // resets, client to server otherwise.
    const std::int64_t& buffered = clientResets ? relay.Counts().ServerToClientBuffered : relay.Counts().ClientToServerBuffered;
    SetNonBlocking(sender);
    std::string chunk(65536, 'x');
    // Sends 64 KiB a pass until the relay holds some bytes for the victim.
    ASSERT_TRUE(PumpUntil(loop, [&] {
      ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      return buffered > 0;
    })) << "bytes wait in the relay for the side that will reset";
    Reset(victim);
    Forget(victim);
    ASSERT_TRUE(WaitGone());
    Settle();
    V lines = Tail(o.n, 3);
    V expected = clientResets ? V{Inf("Client disconnected"), Inf("Connection reset by peer"), Msg("Disconnected from Server")}
                              : V{Inf("Server disconnected"), Inf("Connection reset by peer"), Msg("Disconnected from Client")};
    // Data lines may come first; the connection ends with the reset's three lines.
    ASSERT_GE(lines.size(), 3u);
    // Data lines may come first, so only the last three lines are compared.
    EXPECT_EQ(V(lines.end() - 3, lines.end()), expected);
    // The reset must not also be logged as a failed send to the victim.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Inf(clientResets ? "Could not send data to Client"
                                                                      : "Could not send data to Server")), 0);
    // A reset side's waiting bytes are dropped from both counters.
    EXPECT_EQ(relay.Counts().ClientToServerBuffered + relay.Counts().ServerToClientBuffered, 0);
  }
}

TEST_F(RelayEnding, StopDisconnectsEveryClientNewestFirst) {
  Open a = OpenOne();
  Open b = OpenOne();
  Open c = OpenOne();
  Settle();
  // The line count before stopping marks where the stop's lines begin.
  std::size_t before = window.lines.size();
  relay.StopByUser(false);
  Settle();
  V stop(window.lines.begin() + static_cast<long>(before), window.lines.end());
  auto n = [](std::int32_t number) { return std::to_string(number) + ": "; };
  // Connections end newest first, and each one's client side is disconnected before its server
  // side.
  EXPECT_EQ(stop, (V{Err("Stopped by user"), Msg("Local Port closed"),
                     Msg(n(c.n) + "Disconnected from Client"), Msg(n(c.n) + "Disconnected from Server"),
                     Msg(n(b.n) + "Disconnected from Client"), Msg(n(b.n) + "Disconnected from Server"),
                     Msg(n(a.n) + "Disconnected from Client"), Msg(n(a.n) + "Disconnected from Server")}));
  EXPECT_EQ(window.Count(Counter::Connections), 0);
}

TEST_F(RelayEnding, ConnectionNumbersAreNotReusedWhenTheSocketNumbersAre) {
  // One client after another gets the same socket number from the system; each must still be told apart.
  std::vector<Open> ended;
  for (int i = 0; i < 3; ++i) {
    Open o = OpenOne();
    ::close(o.client);
    ::close(o.peer);
    Forget(o.client);
    Forget(o.peer);
    ASSERT_TRUE(WaitGone());
    ended.push_back(o);
  }
  // The socket number came back again, so only the connection number can tell the first and third
  // apart.
  EXPECT_EQ(ended[0].s, ended[2].s) << "the system gave the socket number again (the fault's condition)";
  EXPECT_EQ(ended[0].n, 1);
  EXPECT_EQ(ended[1].n, 2);
  EXPECT_EQ(ended[2].n, 3);
  Settle();
  for (const Open& o : ended) {
    V about = window.About(static_cast<std::uint32_t>(o.n));
    // Exactly one "Connecting to Server" line per number shows that the lines of connections
    // sharing a socket number stay apart.
    EXPECT_EQ(std::count(about.begin(), about.end(), Msg("Connecting to Server")), 1) << "number " << o.n;
  }
  relay.StopRelay();
  ASSERT_TRUE(Start("127.0.0.1", std::to_string(port)));
  Open next = OpenOne();
  // After a stop and restart, numbering starts again at 1.
  EXPECT_EQ(next.n, 1) << "each relay run counts from 1";
}

TEST_F(RelayEnding, StrayEventsAreIgnoredWithoutAWord) {
  OpenOne();
  Settle();
  std::size_t before = window.lines.size();
  engine::Connection* c = relay.Connections();
  ASSERT_NE(c, nullptr);
  c->fromClient.OnConnected(c->fromClient.socket, 0);             // a client socket never connects
  c->fromServer.OnConnected(c->fromServer.socket, ECONNREFUSED);  // a connect that has completed already
  c->fromClient.OnEstablished(c->fromClient.socket);              // its server side is open already
  c->fromClient.OnReadable(c->fromClient.socket);                 // nothing to read
  c->fromServer.OnWritable(c->fromServer.socket);                 // nothing waits for the server
  Settle();
  // None of the stray calls logged anything.
  EXPECT_EQ(window.lines.size(), before);
  // The connection survives the stray calls.
  EXPECT_EQ(relay.Counts().ConnectionCount, 1);
}

TEST_F(RelayEnding, ManyConnectionsInRandomOrderKeepTheBufferedCountersExact) {
  // A fixed seed makes the 300 steps the same on every run.
  std::mt19937 random(1234);
  std::vector<Open> open;
  for (int i = 0; i < 12; ++i) open.push_back(OpenOne());
  for (Open& o : open) {
    SetNonBlocking(o.client);
    SetNonBlocking(o.peer);
  }
  relay.SetDetailLevel(0);
  std::string chunk(50000, 'z');
  for (int step = 0; step < 300; ++step) {
    Open& o = open[random() % open.size()];
    switch (random() % 4) {
      // Sends between 1 and 50,000 bytes, as much as the non-blocking socket takes.
      case 0: ::send(o.client, chunk.data(), random() % chunk.size() + 1, MSG_NOSIGNAL); break;
      case 1: ::send(o.peer, chunk.data(), random() % chunk.size() + 1, MSG_NOSIGNAL); break;
      case 2: { char buf[30000]; ::recv(o.peer, buf, sizeof buf, 0); break; }
      default: { char buf[30000]; ::recv(o.client, buf, sizeof buf, 0); break; }
    }
    // One turn of the loop per step, so the counters are checked at many intermediate states.
    loop.RunOnce(1);
    // CheckBufferedCounters runs after every step. The check below expects it to have run more
    // than 100 times.
    CheckBufferedCounters();
  }
  for (Open& o : open) {
    ::close(o.client);
    ::close(o.peer);
    Forget(o.client);
    Forget(o.peer);
  }
  // Waits up to 10 s for the relay to remove every connection once both ends are closed.
  ASSERT_TRUE(PumpUntil(loop, [&] { return relay.Connections() == nullptr; }, 10000));
  EXPECT_GT(counterChecks, 100);
  EXPECT_EQ(window.Count(Counter::ClientToServerBuffered), 0);
  EXPECT_EQ(window.Count(Counter::ServerToClientBuffered), 0);
  EXPECT_EQ(window.Count(Counter::Connections), 0);
}

}  // namespace
}  // namespace tapline::test
