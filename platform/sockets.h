// Non-blocking TCP sockets over the event loop: each socket's owner is called when the socket can accept,
// has connected, can be read or written, or was ended by its peer. Main thread only; lookups resolve on
// helper threads and complete on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/endpoint.h"
#include "platform/event_loop.h"
#include "platform/transport.h"

namespace tapline::platform {

// A socket of this layer, by its descriptor.
enum class SocketId : int { None = -1 };

// What the owner of a socket hears, always from the loop on the main thread and never from inside a
// call the owner made (what a call learns at once comes on a later turn). Errors are errno values.
// Three rules hold, and the relay relies on them:
//  - OnReadable comes once until the next Receive, OnAcceptable once until the next Accept;
//  - after Close nothing more is said of the socket, not even what was learnt before;
//  - a broken connection's OnEnded (with its error) comes before OnWritable, so that a reset is heard
//    as a reset and not as a failed Send.
class SocketHandler {
 public:
  virtual void OnAcceptable(SocketId /*listener*/) {}          // a connection waits to be accepted
  virtual void OnConnected(SocketId /*s*/, int /*error*/) {}   // a connect completed (0) or failed
  virtual void OnReadable(SocketId /*s*/) {}                   // bytes wait, or the end is near
  virtual void OnWritable(SocketId /*s*/) {}                   // connected, or room after a refused Send
  virtual void OnEnded(SocketId /*s*/, int /*error*/) {}       // the peer ended (0) or it broke; once
  virtual void OnNotes(SocketId /*s*/) {}                      // the transport has lines (TakeNotes)
  virtual void OnEstablished(SocketId /*s*/) {}                // the transport's handshake completed

 protected:
  ~SocketHandler() = default;
};

// Resolves a name to its addresses (port 0), in the order they are to be tried; answers 0 or an EAI_*
// value. Runs on a helper thread, so it must not touch anything of the main thread.
using Resolver = std::function<int(const std::string& name, std::vector<Endpoint>& addresses)>;
int SystemResolver(const std::string& name, std::vector<Endpoint>& addresses);

// The machine's own name: 0, or an errno value.
int LocalHostName(std::string& name);

class Sockets {
 public:
  explicit Sockets(EventLoop& loop);
  ~Sockets();  // closes what is still open; outstanding lookups never complete
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // Calls answer 0 or an errno value, unless said otherwise.
  int Open(int family, SocketId& s);  // AF_INET or AF_INET6; says nothing until it has a handler
  int SetV6Only(SocketId s, bool on);
  int SetNoDelay(SocketId s);
  int Bind(SocketId s, const Endpoint& address);  // a port in TIME_WAIT may be bound again
  int Listen(SocketId s, int backlog);
  int LocalAddress(SocketId s, Endpoint& address);
  // EAGAIN when nothing waits; EMFILE (or ENFILE) when out of descriptors, and the listener is then
  // looked at again a little later, when some may have been freed.
  int Accept(SocketId listener, SocketId& s, Endpoint* peer);
  // Starts a connect. Its outcome, even one the call already knows, comes through OnConnected; an error
  // answered here (a bad address) means nothing was started and nothing will be said.
  int Connect(SocketId s, const Endpoint& address);
  // From now on the socket's events go to `handler` (which outlives the socket or Close comes first).
  // Whatever is pending is reported again.
  void SetHandler(SocketId s, SocketHandler* handler);
  // Bytes read (> 0), 0 at the peer's orderly end, or -1 with `error` (EAGAIN when nothing can be read
  // now). A read of 0 bytes answers 0 only when the peer has ended, EAGAIN otherwise.
  long Receive(SocketId s, char* buffer, std::size_t length, int& error);
  // Bytes taken, or -1 with `error` (EAGAIN when there is no room now; OnWritable follows).
  long Send(SocketId s, const char* data, std::size_t length, int& error);
  // Bytes a Receive would answer at once, or -1 with `error`.
  long Available(SocketId s, int& error);
  int ShutdownSend(SocketId s);  // ends the sending direction in order
  void Close(SocketId s);        // nothing more is said of it; a transport's unsent tail still goes out
  void Abort(SocketId s);        // closed at once with a reset; what was not sent is dropped
  // Bytes taken by Send that the peer has not acknowledged yet (the transport's own tail included), or
  // -1 with `error`.
  long Unsent(SocketId s, int& error);

  // The byte stream of a connected socket, plain TCP until replaced (before the first read or write).
  int SetTransport(SocketId s, std::unique_ptr<Transport> transport);
  // What the transport has for the log since the last call (after OnNotes).
  std::vector<TransportNote> TakeNotes(SocketId s);
  // Why the transport's handshake failed, in one line; empty when it did not fail before its stream was
  // established (plain TCP never does).
  std::string TransportFailure(SocketId s);
  // Why an established stream failed, in the transport's words (a TLS alert, say); empty when it has
  // not failed or has no words of its own (plain TCP).
  std::string StreamFailure(SocketId s);

  // A transport's handshake that has not completed this long after the connection was made fails: the
  // socket gets OnEnded with ETIMEDOUT and TransportFailure says why. Takes effect for handshakes
  // that start afterwards.
  static constexpr int DefaultHandshakeLimitMs = 10000;
  void SetHandshakeLimit(int milliseconds) { handshakeLimitMs_ = milliseconds; }
  int HandshakeLimit() const { return handshakeLimitMs_; }

  // Lookups run through this resolver from now on (tests make them deterministic).
  void SetResolver(Resolver resolver) { resolver_ = std::move(resolver); }
  // Looks `name` up on a helper thread; `done` runs on the main thread with 0 and the addresses, or with
  // an EAI_* value. A cancelled lookup's `done` never runs.
  using LookupId = std::uint64_t;
  using LookupDone = std::function<void(int error, std::vector<Endpoint> addresses)>;
  int Resolve(const std::string& name, LookupDone done, LookupId& id);
  void CancelLookup(LookupId id);
  // Outstanding lookups (tests check that cancelled ones leave nothing behind).
  std::size_t LookupsInFlight() const { return pending_.size(); }

 private:
  struct SocketState;
  struct LookupBoard;
  enum class Event { Acceptable, Connected, Readable, Writable, Ended, Notes, Established };
  struct Report {
    Event event;
    int error;
  };

  SocketState* Find(SocketId s);
  // A report made inside a call waits for the loop; one made while the loop dispatches readiness is
  // collected and handed to the owner once the socket's state is settled.
  void Raise(SocketState& st, Event event, int error = 0);
  void Deliver(SocketState& st, const Report& report);
  void UpdateInterest(SocketState& st);
  void OnReady(SocketState& st, std::uint32_t events);
  void OnConnectedReady(SocketState& st, std::uint32_t events);
  void RaiseNotes(SocketState& st);
  bool HandshakeFailed(SocketState& st, int error);
  void LimitHandshake(SocketState& st);
  void RaiseEnded(SocketState& st, int error);
  void Retire(std::unique_ptr<SocketState> st);
  void FreeRetired();
  bool LingerToSend(int fd, std::unique_ptr<Transport> transport);
  void EndLinger(int fd);
  int Adopt(int fd, int family, SocketId& s);
  void TakeLookupResults();

  EventLoop& loop_;
  Resolver resolver_;
  std::unordered_map<int, std::unique_ptr<SocketState>> sockets_;
  // Closed while their reports were being handed out: freed once that is over, so that the dispatch can
  // see that they are gone without looking them up again.
  std::vector<std::unique_ptr<SocketState>> retired_;
  int dispatching_ = 0;
  std::uint64_t nextSocketSerial_ = 1;
  std::shared_ptr<LookupBoard> lookups_;
  std::unordered_map<LookupId, LookupDone> pending_;
  LookupId nextLookup_ = 1;
  // Closed sockets whose transport still sends what it took, by descriptor; closed at the latest after
  // kLingerMs.
  struct Lingering {
    std::unique_ptr<Transport> transport;
    std::uint64_t serial;
  };
  static constexpr int kLingerMs = 30000;
  std::unordered_map<int, Lingering> lingering_;
  // Scheduled and posted calls hold this weakly, so that one due after the layer has gone does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int handshakeLimitMs_ = DefaultHandshakeLimitMs;
};

}  // namespace tapline::platform
