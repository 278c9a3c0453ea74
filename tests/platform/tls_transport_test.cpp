// TLS transports in pairs over loopback TCP, driven by a small poll loop that stands in for the socket layer;
// and one behind the socket layer itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "platform/tls_transport.h"
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>

#include "tests/support/loopback.h"
#include "tests/support/test_certificates.h"

namespace tapline::platform {
namespace {

// One end of a connection driven by hand: Events says what to poll for, and Turn advances the
// transport, writes out and reads in.
struct Peer {
  explicit Peer(std::unique_ptr<Transport> t = nullptr) : transport(std::move(t)) {}
  int fd = -1;
  std::unique_ptr<Transport> transport;
  std::string out;  // to send, then half-close if `endAfterSending`
  std::size_t sent = 0;
  bool endAfterSending = false;
  // Setting this to false keeps Turn from reading, so the other end's writes back up.
  bool reading = true;
  std::string in;
  bool ended = false;   // Read answered 0
  bool failed = false;  // Progress, Read or Write failed
  int refusals = 0;     // writes answered EAGAIN
  std::vector<TransportNote> notes;

  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  bool Noted(const std::string& text) const {
    for (const TransportNote& n : notes)
      if (n.text == text) return true;
    return false;
  }
  // POLLIN while the transport wants bytes for its own work, or once established while this end
  // still reads; POLLOUT while it wants to write, or once established while out has unsent bytes.
  short Events() const {
    short events = 0;
    if (transport->Needs() & NeedRead || (transport->Established() && reading && !ended)) events |= POLLIN;
    if (transport->Needs() & NeedWrite || (transport->Established() && sent < out.size())) events |= POLLOUT;
    return events;
  }
  // Progress runs first on every turn, and writes and reads wait for the handshake; notes are
  // taken again at the end because Write, ShutdownSend and Read may add some.
  void Turn(short revents) {
    if (failed) return;
    failed = transport->Progress(fd, revents & POLLIN, revents & POLLOUT) != 0;
    for (TransportNote& n : transport->TakeNotes()) notes.push_back(std::move(n));
    // A failed or unfinished handshake ends the turn here.
    if (failed || !transport->Established()) return;
    int error = 0;
    while (sent < out.size()) {
      long n = transport->Write(fd, out.data() + sent, out.size() - sent, error);
      if (n < 0) {
        // EAGAIN is counted as a refusal, not a failure.
        failed = error != EAGAIN;
        refusals += error == EAGAIN;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    // The half-close is sent once, and only after every byte of out.
    if (sent == out.size() && endAfterSending) {
      endAfterSending = false;
      failed = transport->ShutdownSend(fd) != 0;
    }
    char buffer[65536];
    // n starts at 1 so that at least one Read happens; the loop stops on the end, on a failure or
    // on EAGAIN.
    for (long n = 1; reading && !ended && !failed && n > 0;) {
      n = transport->Read(fd, buffer, sizeof buffer, false, error);
      if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
      ended = n == 0;
      failed = n < 0 && error != EAGAIN;
    }
    for (TransportNote& n : transport->TakeNotes()) notes.push_back(std::move(n));
  }
};

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = test::MakeTestCertificates(); }
  void SetUp() override { ASSERT_FALSE(files_.caFile.empty()); }

  // A client socket and its accepted end, both non-blocking.
  void ConnectPair(Peer& client, Peer& server) {
    // Connect and accept run on blocking sockets first; both are then switched to non-blocking for
    // the poll loop.
    std::uint16_t port = 0;
    int listener = test::ListenLoopback(port);
    client.fd = test::ConnectLoopback(port);
    server.fd = test::AcceptWithin(listener, 2000);
    ::close(listener);
    ASSERT_GE(client.fd, 0);
    ASSERT_GE(server.fd, 0);
    test::SetNonBlocking(client.fd);
    test::SetNonBlocking(server.fd);
  }
  // host is the name or address the server's certificate is checked against.
  std::unique_ptr<Transport> ClientSide(const std::string& host, const std::string& ca, bool insecure = false) {
    TlsSettings settings;
    settings.toRemote = true;
    settings.caFile = ca;
    settings.insecure = insecure;
    std::string error;
    auto context = TlsContext::Make(settings, error);
    EXPECT_TRUE(context) << error;
    return MakeTlsFactory(context)->ForServer(host);
  }
  std::unique_ptr<Transport> ServerSide() {
    TlsSettings settings;
    settings.forClients = true;
    settings.certFile = files_.serverCert;
    settings.keyFile = files_.serverKey;
    std::string error;
    auto context = TlsContext::Make(settings, error);
    EXPECT_TRUE(context) << error;
    return MakeTlsFactory(context)->ForClient();
  }
  // Polls both ends with a 20 ms timeout and turns each one even without events, until done or the
  // deadline; a null b leaves fd -1, which poll ignores.
  static bool Drive(Peer& a, Peer* b, const std::function<bool()>& done, int milliseconds = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{a.fd, a.Events(), 0}, {b != nullptr ? b->fd : -1, b != nullptr ? b->Events() : short{0}, 0}};
      ::poll(fds, 2, 20);
      a.Turn(fds[0].revents);
      if (b != nullptr) b->Turn(fds[1].revents);
    }
    return done();
  }
  static bool Drive(Peer& a, Peer& b, const std::function<bool()>& done) { return Drive(a, &b, done); }
  // Settled once the handshake has ended either way.
  static bool Settled(const Peer& p) { return p.failed || p.transport->Established(); }

  static test::TestCertificates files_;
};

test::TestCertificates TlsTransportTest::files_;

// A failure's first line: why; a refused certificate's description follows on the next.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Seeded, so each run sends the same bytes and the two directions differ.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// 4 MiB each way (4 << 20), far more than the socket buffers hold.
TEST_F(TlsTransportTest, BulkBothWaysThroughRefusedWritesArrivesExactAndEndsOnCloseNotify) {
  Peer client(ClientSide("localhost", files_.caFile)), server(ServerSide());
  ConnectPair(client, server);
  client.out = RandomBytes(4 << 20, 1);
  server.out = RandomBytes(4 << 20, 2);
  client.endAfterSending = server.endAfterSending = true;
  // Nobody reads until both writers have been refused, so the held-back record path is taken.
  client.reading = server.reading = false;
  ASSERT_TRUE(Drive(client, server, [&] { return client.refusals > 0 && server.refusals > 0; }));
  // Reading resumes, and each side ends after the other closes its sending half.
  client.reading = server.reading = true;
  ASSERT_TRUE(Drive(client, server, [&] { return (client.ended && server.ended) || client.failed || server.failed; }));
  EXPECT_FALSE(client.failed || server.failed) << client.transport->FailureText() << server.transport->FailureText();
  EXPECT_TRUE(client.in == server.out) << client.in.size();
  EXPECT_TRUE(server.in == client.out) << server.in.size();
  EXPECT_FALSE(client.Noted("TLS stream from Server ended without close_notify") ||
               server.Noted("TLS stream from Client ended without close_notify"));
  ASSERT_FALSE(client.notes.empty() || server.notes.empty());
  // Each side names its peer.
  EXPECT_EQ(client.notes.front().text.rfind("TLS established with Server; TLSv1.3, TLS_", 0), 0u) << client.notes.front().text;
  EXPECT_EQ(server.notes.front().text.rfind("TLS established with Client; TLSv1.3, TLS_", 0), 0u) << server.notes.front().text;
  EXPECT_FALSE(client.notes.front().inform);
}

TEST_F(TlsTransportTest, PeerThatClosesWithoutCloseNotifyEndsTheStreamWithOneNote) {
  Peer client(ClientSide("localhost", files_.caFile)), server(ServerSide());
  ConnectPair(client, server);
  client.out = "last words";
  ASSERT_TRUE(Drive(client, server, [&] { return server.in == "last words"; }));
  ::shutdown(client.fd, SHUT_WR);  // a bare TCP end
  // At the bare TCP end the server's TLS read returns 0.
  ASSERT_TRUE(Drive(client, server, [&] { return server.ended || server.failed; }));
  EXPECT_FALSE(server.failed) << server.transport->FailureText();
  int error = 0;
  char byte;
  // Read once more it still returns 0, and the extra Turn must not add a second note.
  EXPECT_EQ(server.transport->Read(server.fd, &byte, 1, false, error), 0);  // asked again, still the end
  server.Turn(0);
  int noted = 0;
  for (const TransportNote& n : server.notes) {
    noted += n.inform && n.text == "TLS stream from Client ended without close_notify";
  }
  EXPECT_EQ(noted, 1);
}

TEST_F(TlsTransportTest, CertificateFromUnknownCaFailsVerificationWithOpenSslsReason) {
  // With no CA file, the test certificate's issuer is unknown to the client.
  Peer client(ClientSide("localhost", "")), server(ServerSide());
  ConnectPair(client, server);
  ASSERT_TRUE(Drive(client, server, [&] { return Settled(client); }));
  EXPECT_TRUE(client.failed);
  EXPECT_FALSE(client.transport->Established());
  EXPECT_EQ(FirstLine(client.transport->FailureText()), "certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(client.notes.empty());
}

TEST_F(TlsTransportTest, NameTheCertificateDoesNotShowFailsVerification) {
  // The certificate does not carry this name.
  Peer client(ClientSide("other.localhost", files_.caFile)), server(ServerSide());
  ConnectPair(client, server);
  ASSERT_TRUE(Drive(client, server, [&] { return Settled(client); }));
  const std::string failure = client.transport->FailureText();
  EXPECT_EQ(FirstLine(failure), "certificate verify failed: hostname mismatch");
  EXPECT_TRUE(failure.ends_with("; expected name other.localhost")) << failure;
}

TEST_F(TlsTransportTest, AddressIsCheckedAsAnAddressNotAsAName) {
  // A numeric host is matched against the certificate's addresses.
  Peer client(ClientSide("127.0.0.2", files_.caFile)), server(ServerSide());
  ConnectPair(client, server);
  ASSERT_TRUE(Drive(client, server, [&] { return Settled(client); }));
  const std::string failure = client.transport->FailureText();
  EXPECT_EQ(FirstLine(failure), "certificate verify failed: IP address mismatch");
  EXPECT_TRUE(failure.ends_with("; expected address 127.0.0.2")) << failure;
}

TEST_F(TlsTransportTest, InsecureModeConnectsToAnUnknownCaAndSaysSoOnce) {
  // insecure lets the handshake pass without a CA; the note appears once, and on the client only.
  Peer client(ClientSide("localhost", "", true)), server(ServerSide());
  ConnectPair(client, server);
  server.out = "hello";
  ASSERT_TRUE(Drive(client, server, [&] { return client.in == "hello" || client.failed; }));
  int noted = 0;
  for (const TransportNote& n : client.notes) noted += n.inform && n.text == "Server certificate not verified";
  EXPECT_EQ(noted, 1);
  EXPECT_FALSE(server.Noted("Server certificate not verified"));
}

TEST_F(TlsTransportTest, PlainClientOnTheServerSideFailsWithAReason) {
  Peer plain, server(ServerSide());
  ConnectPair(plain, server);
  // Plain HTTP arrives where a ClientHello is expected.
  ASSERT_TRUE(test::SendAll(plain.fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(Drive(server, nullptr, [&] { return Settled(server); }));
  EXPECT_TRUE(server.failed);
  // Called again, Progress keeps failing; Needs stays 0 and FailureText is a single line.
  EXPECT_NE(server.transport->Progress(server.fd, true, false), 0);  // stays failed
  EXPECT_FALSE(server.transport->FailureText().empty());
  EXPECT_EQ(server.transport->FailureText().find('\n'), std::string::npos);
  EXPECT_EQ(server.transport->Needs(), 0u);
}

TEST_F(TlsTransportTest, PlaintextLeftAfterASmallReadIsHeldAndCounted) {
  Peer client(ClientSide("localhost", files_.caFile)), server(ServerSide());
  ConnectPair(client, server);
  client.reading = false;
  // 10000 bytes fit in one TLS record, whose plaintext can be up to 16384 bytes.
  server.out = RandomBytes(10000, 3);  // one record
  ASSERT_TRUE(Drive(client, server, [&] { return server.sent == server.out.size() && client.transport->Established(); }));
  int error = 0;
  char buffer[10000];
  long n = -1;
  // Retries every 10 ms, up to 100 times, until the record has arrived; reading 100 bytes leaves
  // 9900 decrypted bytes held.
  for (int i = 0; i < 100 && n < 0; ++i, ::usleep(10000)) n = client.transport->Read(client.fd, buffer, 100, false, error);
  ASSERT_EQ(n, 100);
  EXPECT_TRUE(client.transport->Holds());
  EXPECT_GE(client.transport->Available(client.fd, error), 9900);
  std::string in(buffer, 100);
  // Holds alone decides when to stop, since the socket has nothing more to read.
  while (client.transport->Holds() && (n = client.transport->Read(client.fd, buffer, sizeof buffer, false, error)) > 0)
    in.append(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(in == server.out) << in.size();
  EXPECT_FALSE(client.transport->Holds());
}

TEST_F(TlsTransportTest, OwnCertificateIsTrustedForLocalhostOnceItsFileIsTrusted) {
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_DATA_HOME", files_.folder.c_str(), 1);
  // With no files given, Make writes its own certificate under the redirected XDG_DATA_HOME.
  TlsSettings settings;
  settings.forClients = true;
  std::string error;
  auto context = TlsContext::Make(settings, error);
  if (before != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(context) << error;
  // Its certificate file then serves as the client's CA file.
  Peer client(ClientSide("localhost", context->CertificatePath())), server(MakeTlsFactory(context)->ForClient());
  ConnectPair(client, server);
  ASSERT_TRUE(Drive(client, server, [&] { return Settled(client) && Settled(server); }));
  EXPECT_TRUE(client.transport->Established()) << client.transport->FailureText();
}


namespace socket_layer {

// The socket layer's side writes into a full socket and ends; the client then reads. `clientEndedFirst`:
// the client ended its own stream before that, so the socket layer has already reported its end and
// its side is kept open (not closed) while the rest of its records go out.
class TlsSocketLayerTest : public TlsTransportTest {
 protected:
  void WritesIntoAFullSocketThenEnds(bool clientEndedFirst);
};

// The server end is accepted through the socket layer, with its send buffer shrunk so that writes
// stop partway through a record; it then ends with ShutdownSend and is either closed at once or
// kept open until the client has read everything.
void TlsSocketLayerTest::WritesIntoAFullSocketThenEnds(bool clientEndedFirst) {
  EventLoop loop;
  Sockets sockets(loop);
  // Silent overrides no callback; the test calls Send directly instead of waiting for reports.
  struct Silent final : SocketHandler {
  } silent;
  SocketId listener;
  ASSERT_EQ(sockets.Open(AF_INET, listener), 0);
  Endpoint bound;
  ASSERT_EQ(sockets.Bind(listener, test::Address("127.0.0.1")), 0);
  ASSERT_EQ(sockets.Listen(listener, 4), 0);
  ASSERT_EQ(sockets.LocalAddress(listener, bound), 0);
  Peer client(ClientSide("localhost", files_.caFile));
  client.endAfterSending = clientEndedFirst;
  client.fd = test::ConnectLoopback(bound.Port());
  test::SetNonBlocking(client.fd);
  SocketId s;
  ASSERT_EQ(sockets.Accept(listener, s, nullptr), 0);
  int small = 16384;  // the socket fills after a few records, in the middle of one
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(sockets.SetTransport(s, ServerSide()), 0);
  sockets.SetHandler(s, &silent);
  // One turn: a 5 ms run of the loop for the socket layer's side, then a 5 ms poll and a Turn for
  // the client.
  auto turn = [&] {
    loop.RunOnce(5);
    pollfd p{client.fd, client.Events(), 0};
    ::poll(&p, 1, 5);
    client.Turn(p.revents);
  };
  // Nobody reads: the relay's side writes until its socket is full.
  client.reading = false;
  const std::string data = RandomBytes(2 << 20, 3);
  std::size_t taken = 0;
  // A send that fails before anything was taken means the handshake is not done yet; a failure
  // after data means the socket is full.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    int error = 0;
    // Chunks of 65536 bytes: 2 MiB is far beyond what the shrunk buffer takes before refusing.
    long n = sockets.Send(s, data.data() + taken, 65536, error);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (taken > 0) {
      break;
    } else {
      turn();  // the handshake is not over yet
    }
  }
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, data.size());
  // ShutdownSend sends the end after the held record tails, and a Close right after it must not
  // lose them.
  ASSERT_EQ(sockets.ShutdownSend(s), 0);
  if (!clientEndedFirst) sockets.Close(s);
  client.reading = true;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !client.ended && !client.failed && std::chrono::steady_clock::now() < end;) {
    turn();
  }
  EXPECT_FALSE(client.failed) << client.transport->FailureText();
  EXPECT_TRUE(client.ended);
  // Every taken byte arrives in order, and the stream ends with close_notify.
  EXPECT_EQ(client.in.size(), taken);
  EXPECT_TRUE(client.in == data.substr(0, taken));
  EXPECT_FALSE(client.Noted("TLS stream from Server ended without close_notify"));
  // Closed only now, after the client has read the end.
  if (clientEndedFirst) sockets.Close(s);
  sockets.Close(listener);
}

TEST_F(TlsSocketLayerTest, SocketClosedRightAfterItsLastWriteStillDeliversEveryByteAndTheEnd) {
  WritesIntoAFullSocketThenEnds(false);
}

TEST_F(TlsSocketLayerTest, RecordTailsStillGoOutAfterThePeerHasEndedItsStream) {
  WritesIntoAFullSocketThenEnds(true);
}

}  // namespace socket_layer

}  // namespace
}  // namespace tapline::platform
