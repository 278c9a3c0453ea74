// One accepted client with its server socket: two directions, each with the socket its bytes come from and
// the buffer they wait in, kept in a doubly linked list from the newest to the oldest. Owned by the relay
// run; main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/conditions/condition_schedule.h"
#include "engine/http_follow.h"
#include "engine/transfer_buffer.h"
#include "platform/endpoint.h"
#include "platform/sockets.h"

namespace tapline::engine {

class Relay;
struct Connection;

// One direction of a connection: the bytes one side sends, read from its socket and waiting until the
// other side's socket takes them. Its socket's events come here and go on to the relay.
struct Direction final : platform::SocketHandler {
  platform::SocketId socket = platform::SocketId::None;  // the sending side's socket
  TransferBuffer buffer;  // read from `socket`, waiting for the other side
  // Bytes of a block whose handling ran out of memory: in the buffer, but never counted as buffered.
  std::int32_t uncounted = 0;
  // Bytes a UTF-8 character cut by the end of the last text block still needs: the next block may start
  // with them and still be text.
  std::int32_t continued = 0;
  // An orderly end of the sending side's stream is passed on once everything before it has been
  // delivered (the other side's socket is then shut for sending).
  bool ended = false;
  bool endPassedOn = false;
  // Back-pressure: not read while the bytes it holds wait above the mark; a readable report (or its orderly
  // end) that came meanwhile is answered once the backlog allows.
  bool held = false;
  bool closeHeld = false;
  // The last bytes of the buffer that may not be forwarded yet: an unfinished request head whose Host line
  // may still be replaced, or what a client sent after an upgrade before its answer.
  std::int32_t heldBack = 0;
  // Bytes at the buffer's front already sent but kept: their block is not shown yet (its Host line was
  // still open when they could go). They count as neither buffered nor waiting.
  std::int32_t sentAhead = 0;
  // A send stopped short: the other side's socket reports room again, and only then is more sent.
  bool waitingForRoom = false;

  // Network conditions: when the bytes may go (null without conditions), when the loop's timer is to
  // look again, and whether the condition's threshold has been said.
  std::unique_ptr<ConditionSchedule> schedule;
  std::optional<std::chrono::steady_clock::time_point> wakeAt;
  bool conditionMet = false;
  // After a cut or reset: what still comes is read and dropped.
  bool discarding = false;

  Relay* relay = nullptr;
  Connection* connection = nullptr;

  void OnConnected(platform::SocketId s, int error) override;
  void OnReadable(platform::SocketId s) override;
  void OnWritable(platform::SocketId s) override;
  void OnEnded(platform::SocketId s, int error) override;
  void OnNotes(platform::SocketId s) override;
  void OnEstablished(platform::SocketId s) override;
};

// How far the server side has come.
enum class ServerState : std::uint8_t {
  None,        // no server connection yet (a TLS client's handshake goes first)
  Connecting,  // a connect to one of the remote's addresses is under way
  Connected,
};

struct Connection {
  // The connection's number in this relay run (1 for the first client, never reused): every log line,
  // sink event and export about it carries it. Descriptors are reused, so they cannot tell two apart.
  std::int32_t Number = 0;
  Direction fromClient;  // read from the client, waiting for the server
  Direction fromServer;  // read from the server, waiting for the client
  ServerState server = ServerState::None;
  Connection* Next = nullptr;  // an older connection; null at the tail
  Connection* Prev = nullptr;  // a newer connection; null at the head
  std::int32_t TextMode = -1;         // -1 undecided, 0 hex dump only, 1 text lines
  std::int32_t HttpRequestSeen = 0;   // the last all-text client block was an HTTP/1.x request

  platform::Endpoint ClientEndpoint;  // where the client connected from
  platform::Endpoint ServerEndpoint;  // the remote address this connection tries or uses
  std::uint32_t AddressIndex = 0;     // which of the remote's addresses that is
  std::uint64_t ConnectAttempt = 0;   // the relay's number of the connect under way, for its timeout
  std::uint64_t Serial = 0;           // tells it from an earlier run's connection of the same number

  // Ended: its sockets are closed and its lines logged; the memory goes at the end of the event.
  bool Closing = false;
  // How its HTTP/1.x is followed; made with the first bytes from the client.
  std::unique_ptr<HttpFollow> http;
  // A network condition is ending it: both streams in order, or a reset once the last bytes are out.
  enum class ConditionEnd : std::uint8_t { None, Cut, Reset } conditionEnd = ConditionEnd::None;

  bool ServerConnected() const { return server == ServerState::Connected; }
  bool IsClient(const Direction& d) const { return &d == &fromClient; }
  // Bytes of `d` that wait to be sent (the counters' buffered bytes, with those whose handling ran out of
  // memory).
  static std::int32_t Unsent(const Direction& d) { return d.buffer.Length - d.sentAhead; }
  Direction& Other(const Direction& d) { return IsClient(d) ? fromServer : fromClient; }
};

}  // namespace tapline::engine
