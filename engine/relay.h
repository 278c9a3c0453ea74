// The relay: start and stop of a relay run, the listener and the remote lookup, one connection per
// client, the data path in both directions with the Host rewrite, and the five counters. Main thread only.
//
// Its methods live in files named after their concern:
//   relay_start_stop.cpp  construction, StartRelay, StopRelay, the listener, the lookups, the user's commands
//   relay_connections.cpp accepting a client, connecting to the server, the sockets' events
//   relay_path.cpp        reading, forwarding and keeping a direction's bytes; orderly ends; back-pressure
//   relay_teardown.cpp    EndConnection, the one way a connection ends
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/connection.h"
#include "engine/host_rewrite.h"
#include "engine/relay_options.h"
#include "engine/relay_window.h"
#include "log/capture_file.h"
#include "log/export_sink.h"
#include "log/traffic_log.h"
#include "platform/event_loop.h"
#include "platform/heap.h"
#include "platform/sockets.h"
#include "platform/tls_context.h"

namespace tapline::engine {

// The five counters, as the window shows them.
struct Counters {
  std::int64_t ConnectionCount = 0;
  std::int64_t ServerToClientTotal = 0;
  std::int64_t ClientToServerTotal = 0;
  std::int64_t ServerToClientBuffered = 0;
  std::int64_t ClientToServerBuffered = 0;
};

class Relay : private platform::SocketHandler {
 public:
  Relay(RelayWindow& window, platform::Sockets& sockets, platform::EventLoop& loop, platform::Heap& heap);
  ~Relay();  // closes what is open without touching the window; the display workers are abandoned
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relay run. StartRelay throws ValidationError when an option is refused (nothing else has happened then).
  void StartRelay(const RelayOptions& options);
  void StopRelay();
  // Stop, Pause, Resume and Reset as the user asks for them. `discard` drops lines not yet shown.
  void StopByUser(bool discard);
  void Pause();
  void Resume();
  void Reset();
  // Clear: empties the view and, during a relay run, drops what is queued for it.
  void Clear();

  // The start-up lookup of the machine's own name, shown through the window once known; 0, or the
  // errno value when it could not be started.
  int StartLocalLookup();

  // What the window may change during a run; the run's later blocks follow at once.
  void SetHexOnly(bool hexOnly);
  void SetDetailLevel(std::uint32_t level);
  // The network conditions of the run from now on, for running connections too; said in the log when a
  // run is going. Before a start, the start's options set them.
  void SetConditions(const NetConditions& conditions);
  const NetConditions& Conditions() const { return options_.conditions; }

  // The run's state.
  bool Started() const { return state_ == RunState::Started; }
  bool Paused() const { return paused_; }
  bool HexOnly() const { return options_.hexOnly; }
  std::uint32_t DetailLevel() const { return Log.DetailLevel; }
  // The local port asked for, or the one the system chose once listening.
  std::uint16_t LocalPort() const { return localPort_; }
  std::uint16_t RemotePort() const { return remotePort_; }
  // The listener is open: clients are taken.
  bool Listening() const { return listener_ != platform::SocketId::None; }
  // A lookup of the remote host is under way.
  bool Resolving() const { return remoteLookup_ != 0; }
  const Counters& Counts() const { return counts_; }
  // The connections, newest first (Next leads to older ones).
  Connection* Connections() const { return connections_; }

  log::TrafficLog Log;

  // How sockets carry their bytes (TLS on either side); plain TCP without a factory, or where it answers null.
  void SetTransports(std::unique_ptr<platform::TransportFactory> factory) { transports_ = std::move(factory); }

  // Whatever else records traffic (the capture file), after the log; not owned. Main thread only.
  void AddSink(log::TrafficSink* sink) { sinks_.push_back(sink); }
  void RemoveSink(log::TrafficSink* sink);

  // Back-pressure: a direction is not read while what it sent waits at or above HighMark for the other
  // side, and is read again once that falls below LowMark; no backlogged direction is read while all
  // connections together hold TotalMark or more. The kernel's socket buffers already hold megabytes of a
  // receiver's backlog, so a direction keeps little above them; the mark is also the most one read takes,
  // and 128 KiB measured as fast as 64 or 256 KiB (1 MiB, with reads twice as large, was up to a fifth
  // faster, but held 6.6 times a production relay's memory behind 100 receivers that never read).
  std::int32_t HighMark = 128 * 1024;
  std::int32_t LowMark = 64 * 1024;
  std::int64_t TotalMark = std::int64_t{256} << 20;

 private:
  friend struct Direction;  // a direction's socket events come in through it

  enum class RunState { Stopped, Started };

  // Start and stop (relay_start_stop.cpp).
  void ValidateOptions(const RelayOptions& options);
  int OpenLocalPort();
  // Opens the listener on `port` (0: the system chooses, and `port` says which): 0 or an errno value.
  int CreateListener(std::uint16_t& port);
  void RemoteLookupCompleted(int error, std::vector<platform::Endpoint> addresses);
  void ListenLookupCompleted(int error, std::vector<platform::Endpoint> addresses);
  bool RelaysToItself() const;
  void UndoStart();
  // The sinks' end of turn; a capture file that could not be written is closed and says so once.
  void FlushSinks(bool waitForCapture = false);
  void CloseCapture();
  // The exports (-split, -json): made with the start's checks, closed at the stop.
  void OpenExports(const RelayOptions& options);
  void CloseExports();
  void SetRunningState(bool running);

  // Connections (relay_connections.cpp).
  void OnAcceptable(platform::SocketId listener) override;
  void AcceptClient();
  bool ConnectToServer(Connection* c);
  // The server side of a connection whose client has completed its handshake.
  void OpenServerSide(Connection* c);
  // A connect to the remote still under way when the run's connect timeout is up fails as timed out.
  void StartConnectTimeout(Connection* c);
  void ConnectCompleted(Connection* c, int error);
  void SetConnectionOptions(platform::SocketId s);
  void EndedEvent(Connection* c, Direction& from, int error);
  void TransportNotes(Connection* c, platform::SocketId s);
  // A transport's failure, one inform line for each of its lines.
  void LogInformLines(std::int32_t client, const std::string& text);
  // Logs the transport's own reason for a failed read or send on `s` and answers 0 for the teardown;
  // without one, answers `error`, whose text the teardown logs.
  int ReasonFor(Connection* c, platform::SocketId s, int error);
  // After every event: connections ended on the way are freed.
  void EventDone() { FreeEnded(); }

  // The data path (relay_path.cpp). A connection that ends on the way is marked Closing; callers look there.
  struct Block {
    std::int32_t textBytes = 0;
    bool incomplete = false;
    std::int32_t continued = 0;  // leading bytes that finish the previous block's last character
    HostLine host;
  };
  void ClassifyBlock(Connection* c, Direction& from, std::int32_t old, std::int32_t n, Block& block);
  // Reads a step (at most `most`, and never past the direction's mark) and forwards or keeps it; answers
  // the bytes read. A readable report that finds the direction backlogged is held back instead.
  std::int32_t ReadFrom(Connection* c, Direction& from, std::uint32_t most = ReadStep);
  std::int32_t ReadAndForward(Connection* c, Direction& from, std::uint32_t most);
  // An empty buffer borrows the spare block for a read, and gives it back (or frees it) once empty again.
  void Lend(TransferBuffer& buffer);
  void TakeBack(TransferBuffer& buffer);
  // An orderly end: what is left is read as the backlog allows, then the end is passed on.
  void FinishStream(Connection* c, Direction& from);
  // The other side's socket has room: what waits in `from` goes on.
  void FlushFrom(Connection* c, Direction& from);
  // Sends what may go of `from`'s bytes now; `fresh` of them were just read and not counted yet. False
  // when the connection ended on the way.
  bool Forward(Connection* c, Direction& from, std::int32_t fresh);
  // How many bytes of `from` may go in one send now (the server connected, the Host line decided, the
  // conditions' allowance).
  std::int32_t Sendable(Connection* c, Direction& from, std::chrono::steady_clock::time_point now, std::int32_t sent);
  // Bytes that may go without a read of theirs (an answer let held client bytes go, a condition's timer):
  // they go, then an end that waited for them, and a side held by the marks reads again.
  void ForwardHeld(Connection* c, Direction& from);
  // The sending side ended its stream in order: held bytes go, the end is said and passed on.
  void SenderEnded(Connection* c, Direction& from);
  void PassOnEnds(Connection* c);
  // A block as it is forwarded; from now on its bytes may go (the conditions' schedule learns of them).
  void ReportData(Connection* c, Direction& from, const char* bytes, std::int32_t length, const Block& block,
                  log::TimePoint readAt);

  // HTTP followed (relay_http.cpp).
  HttpFollow* FollowOf(Connection* c);
  // A client block just read at `old`: the readers follow it, Host lines are replaced, and the blocks that
  // may now go are shown. False when memory ran out for a replacement.
  bool FollowClientBlock(Connection* c, std::int32_t old, std::int32_t n, log::TimePoint readAt);
  // Each request event in order: its Host line replaced (false when memory ran out), then heard.
  bool FollowRequests(Connection* c, std::vector<http::RequestEvent>& events);
  bool ReplaceHost(Connection* c, http::RequestHead& head);
  void ReleaseClientBlocks(Connection* c);
  void ReleaseAllClientBytes(Connection* c);
  // Shows the client's blocks that may go now (`all`: every one, held or not).
  void ShowClientBlocks(Connection* c, bool all);
  // The bytes of the client's blocks not shown yet (0 for a server direction).
  std::int32_t PendingBytes(const Connection* c, const Direction& from) const;
  void FollowServerBlock(Connection* c, std::int32_t old, std::int32_t n);
  void ServerStreamEnded(Connection* c);
  template <typename Event>
  void ReportHttpEvent(Connection* c, Direction& from, Event& event, std::uint64_t fed);
  // Neither side is followed any more: the connection's bytes only go on.
  void NoteDone(Connection* c);
  void StartFrames(Connection* c, Direction& from, const http::Passthrough& stop, std::uint64_t fed);
  void FeedFrames(Connection* c, Direction& from, const char* bytes, std::int32_t n);

  // Network conditions (relay_conditions.cpp).
  // A new connection's schedules, or the run's new conditions for a running one.
  void ApplyConditions(Connection* c);
  void ApplyConditions();
  // How many of `length` bytes just shown may still be forwarded before a cut or reset.
  std::int32_t ForwardableOf(const Direction& from, std::int32_t length) const;
  // After a conditioned send: the threshold met, or the timer for the next bytes.
  void AfterConditionedSend(Connection* c, Direction& from, std::chrono::steady_clock::time_point now);
  void ArmWake(Connection* c, Direction& from, std::chrono::steady_clock::time_point at);
  void Woken(std::int32_t number, std::uint64_t serial, bool fromClient);
  void ConditionMet(Connection* c, Direction& from, ConditionEvent event);
  // What waits in `d` is dropped and uncounted, and what still comes will be.
  void Discard(Connection* c, Direction& d);
  void CutConnection(Connection* c);
  void ResetWhenSent(std::int32_t number, std::uint64_t serial, int triesLeft);
  Connection* Numbered(std::int32_t number, std::uint64_t serial) const;
  // The counters of a direction's waiting and forwarded bytes.
  std::int64_t& Buffered(const Connection* c, const Direction& from);
  std::int64_t& Total(const Connection* c, const Direction& from);
  void CountBuffered(const Connection* c, const Direction& from, std::int64_t delta);
  void CountTotal(const Connection* c, const Direction& from, std::int64_t delta);

  // Back-pressure (relay_path.cpp).
  bool Backlogged(const Direction& from) const;
  void Hold(Direction& from, bool close);
  void ResumeIfDrained(Connection* c, Direction& from);
  void Resume(Connection* c, Direction& from);
  void ResumeAllBelowTotal();
  std::int64_t BufferedTotal() const { return counts_.ClientToServerBuffered + counts_.ServerToClientBuffered; }

  // The one way a connection ends (relay_teardown.cpp): sockets closed, lines logged and counters changed
  // as `how` says, the sinks told, and the connection unlisted; its memory is freed by FreeEnded at the
  // end of the event.
  enum class End {
    Orderly,      // both directions ended in order and everything was delivered
    ServerGone,   // the server side failed (or closed with an error): what waits for the client is sent
    ClientGone,   // the client side failed: what waits for the server is sent
    SetupFailed,  // the server connect failed, or the connection could not be set up
    Stopped,      // the relay run stops
    Abandoned,    // the relay itself goes: closed without a word
    Reset,        // a condition resets both connections
  };
  void EndConnection(Connection* c, End how, int error = 0);
  void FreeEnded();
  // A new connection's record for an accepted client, listed; null when memory ran out.
  Connection* NewConnection(platform::SocketId client, const platform::Endpoint& peer);

  void Count(Counter counter, std::int64_t& field, std::int64_t delta);
  void ShowAllCounts();
  void GiveBackOnceShown(int triesLeft);
  // The next connection's number: 1, 2, 3, ... from each start.
  std::int32_t NextNumber();

  RelayWindow& window_;
  platform::Sockets& sockets_;
  platform::EventLoop& loop_;
  platform::Heap& heap_;
  RunState state_ = RunState::Stopped;
  bool paused_ = false;
  Counters counts_;
  // The options the run was started with; only hex only and the detail change during a run.
  RelayOptions options_;
  std::uint16_t remotePort_ = 0;
  std::uint16_t localPort_ = 0;
  platform::Sockets::LookupId remoteLookup_ = 0;
  platform::Sockets::LookupId localLookup_ = 0;
  platform::Sockets::LookupId listenLookup_ = 0;  // the lookup of a listening address given as a name
  std::vector<platform::Endpoint> remoteAddresses_;  // in the order they are tried
  std::vector<platform::Endpoint> listenAddresses_;  // the address to listen on; empty for every interface
  platform::SocketId listener_ = platform::SocketId::None;
  Connection* connections_ = nullptr;  // newest first
  // The Host line requests get, CR LF included; empty when requests keep theirs.
  std::string hostLine_;
  std::unique_ptr<platform::TransportFactory> transports_;
  // The TLS contexts the run was checked and started with; null when neither side uses TLS.
  std::shared_ptr<const platform::TlsContext> tls_;
  // The log first, then the sinks added.
  std::vector<log::TrafficSink*> sinks_;
  // The run's capture file, one of the sinks; null without one.
  std::unique_ptr<log::CaptureFile> capture_;
  // The block an empty direction reads into; whichever direction has to keep bytes keeps the block.
  TransferBuffer spare_;
  // The run's exports, each one of the sinks.
  std::vector<std::unique_ptr<log::ExportSink>> exports_;
  // Ended connections, freed at the end of the event that ended them.
  std::vector<Connection*> ended_;
  // Directions held back by the marks, so that a fall below the total mark knows whether to look for them.
  std::int64_t heldCount_ = 0;
  // A direction was held by the total mark alone; cleared when the total falls below it again.
  bool totalExceeded_ = false;
  // The most connections open at once since memory was last handed back to the system.
  std::int64_t peakSinceGiveBack_ = 0;
  // Scheduled calls hold this weakly, so that one due after the relay has gone does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Numbers the connects to the remote, so that a timeout finds the connect it was set for.
  std::uint64_t connectAttempts_ = 0;
  // The run's connections by number, for timers that must find theirs again (conditions); with a serial
  // each, so that a timer of an earlier run's connection of the same number finds nothing.
  std::unordered_map<std::int32_t, Connection*> numbered_;
  std::uint64_t nextSerial_ = 1;
  // Seeds each schedule's jitter; one source for the run, no global.
  std::uint32_t nextSeed_ = 0x5EED;
  // The connects under way that have a timeout, by attempt; a timeout finds nothing once its connect
  // has completed, failed or been given up.
  std::unordered_map<std::uint64_t, Connection*> connecting_;
  // The number the last accepted client got in this run; 0 before the first.
  std::int32_t lastNumber_ = 0;
  // Out of descriptors: said once, until an accept succeeds again.
  bool acceptExhausted_ = false;
};

}  // namespace tapline::engine
