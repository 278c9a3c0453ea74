// The data path: read what a side sent, log it, forward it or keep it until the other side can take it,
// and end the connection when a side goes. An orderly end of one side's stream is passed on once
// everything before it has been delivered, so no byte is lost to a side that closes first. A side whose
// bytes wait above the mark for the other is not read until they drain: TCP then slows the sender.
#include <algorithm>
#include <cassert>
#include <utility>

#include "engine/relay.h"
#include "engine/conditions/condition_schedule.h"
#include "log/text_lines.h"

namespace tapline::engine {

namespace {

// Past the total mark, a direction whose buffer is empty still reads this much at a time: what it forwards
// at once costs nothing, and what has to wait is small, so the total holds within a step per direction.
constexpr std::uint32_t TotalStep = 16 * 1024;

}  // namespace

std::int64_t& Relay::Buffered(const Connection* c, const Direction& from) {
  return c->IsClient(from) ? counts_.ClientToServerBuffered : counts_.ServerToClientBuffered;
}

std::int64_t& Relay::Total(const Connection* c, const Direction& from) {
  return c->IsClient(from) ? counts_.ClientToServerTotal : counts_.ServerToClientTotal;
}

void Relay::CountBuffered(const Connection* c, const Direction& from, std::int64_t delta) {
  Count(c->IsClient(from) ? Counter::ClientToServerBuffered : Counter::ServerToClientBuffered, Buffered(c, from), delta);
}

void Relay::CountTotal(const Connection* c, const Direction& from, std::int64_t delta) {
  Count(c->IsClient(from) ? Counter::ClientToServerTotal : Counter::ServerToClientTotal, Total(c, from), delta);
}

void Relay::ClassifyBlock(Connection* c, Direction& from, std::int32_t old, std::int32_t n, Block& block) {
  if (c->TextMode == 0) return;
  const char* bytes = from.buffer.Data + old;
  block.continued = from.continued;
  std::int32_t whole = log::ScanTextLines(bytes, n, block.incomplete, from.continued);
  from.continued = whole == n ? log::CutCharacterBytes(bytes, n) : 0;
  if (c->TextMode == -1) c->TextMode = whole == n ? 1 : 0;
  if (c->IsClient(from)) {
    block.textBytes = whole == n ? n : 0;
  } else {
    block.textBytes = whole == n ? n : KeepResponseHeader(c->HttpRequestSeen, bytes, whole);
    c->HttpRequestSeen = 0;
  }
  if (whole != n) block.incomplete = false;
}

void Relay::ReportData(Connection* c, Direction& from, const char* bytes, std::int32_t length, const Block& shown,
                       log::TimePoint readAt) {
  Block block = shown;
  std::int32_t whole = length;
  if (from.schedule != nullptr) {
    // What lies past a cut or a reset will never be forwarded: the outputs do not record it as if it were.
    length = ForwardableOf(from, length);
    from.schedule->Accept(static_cast<std::size_t>(whole), std::chrono::steady_clock::now());
    if (length == 0) return;
    if (length < whole) {
      block.incomplete = block.incomplete || block.textBytes > length;
      block.textBytes = std::min(block.textBytes, length);
      block.continued = std::min(block.continued, length);
      if (block.host.at + block.host.length > length) block.host = HostLine{};
    }
  }
  log::DataRead event{c->Number,
                      c->IsClient(from) ? log::Direction::ClientToServer : log::Direction::ServerToClient,
                      bytes,
                      length,
                      readAt,
                      block.textBytes,
                      block.incomplete,
                      block.host.at,
                      block.host.length,
                      block.continued};
  for (log::TrafficSink* sink : sinks_) sink->Data(event);
}

bool Relay::Backlogged(const Direction& from) const {
  if (from.buffer.Length >= HighMark) return true;
  return from.buffer.Length > 0 && BufferedTotal() >= TotalMark;
}

void Relay::Lend(TransferBuffer& buffer) {
  if (buffer.Data != nullptr) return;
  if (spare_.Data != nullptr) {
    buffer.Data = std::exchange(spare_.Data, nullptr);
    buffer.Capacity = std::exchange(spare_.Capacity, 0);
    return;
  }
  // Without a block the read asks what waits and makes room for it.
  ResizeBuffer(heap_, buffer, FirstBlock);
}

void Relay::TakeBack(TransferBuffer& buffer) {
  if (buffer.Length != 0 || buffer.Data == nullptr) return;
  if (spare_.Data == nullptr) {
    spare_.Data = buffer.Data;
    spare_.Capacity = buffer.Capacity;
  } else {
    heap_.Free(buffer.Data);
  }
  buffer.Data = nullptr;
  buffer.Capacity = 0;
}

std::int32_t Relay::ReadFrom(Connection* c, Direction& from, std::uint32_t most) {
  if (c->Closing) return 0;
  // An empty direction reads into the spare block and usually forwards everything at once; only one
  // whose bytes have to wait keeps a block of its own.
  Lend(from.buffer);
  std::int32_t n = ReadAndForward(c, from, most);
  if (!c->Closing) TakeBack(from.buffer);
  return n;
}

std::int32_t Relay::ReadAndForward(Connection* c, Direction& from, std::uint32_t most) {
  if (from.ended || c->Closing) return 0;  // nothing more can come after a side's end
  if (Backlogged(from)) {
    // Left unanswered, the readable report stops the socket layer from watching this side until a read.
    Hold(from, false);
    return 0;
  }
  const bool fromClient = c->IsClient(from);
  // A read never takes more than the room left below the mark, nor much more than the room left below
  // the total mark.
  std::uint32_t room = static_cast<std::uint32_t>(HighMark - std::min(from.buffer.Length, HighMark));
  std::int64_t totalRoom = TotalMark - BufferedTotal();
  room = static_cast<std::uint32_t>(std::min<std::int64_t>(room, std::max<std::int64_t>(totalRoom, TotalStep)));
  most = std::min(most, std::max<std::uint32_t>(room, 1));
  std::int32_t client = c->Number;

  std::int32_t old = from.buffer.Length;
  ReadResult r = ReadAvailable(heap_, sockets_, from.buffer, from.socket, most);
  switch (r.outcome) {
    case ReadResult::Nothing:
      return 0;
    case ReadResult::PeerClosed:
      SenderEnded(c, from);
      return 0;
    case ReadResult::Failed:
      TransportNotes(c, from.socket);
      Log.LogInform(client, fromClient ? "Could not read data from Client" : "Could not read data from Server");
      EndConnection(c, fromClient ? End::ClientGone : End::ServerGone, ReasonFor(c, from.socket, r.error));
      return 0;
    case ReadResult::OutOfMemory:
      Log.LogInform(client, "Out of memory");
      EndConnection(c, fromClient ? End::ClientGone : End::ServerGone);
      return 0;
    case ReadResult::Bytes:
      break;
  }
  if (from.discarding) {
    // A condition has ended the connection's streams: what still comes is not forwarded.
    from.buffer.Length = old;
    return r.count;
  }
  log::TimePoint readAt = Log.Now();
  std::int32_t length = r.count;
  HttpFollow* follow = FollowOf(c);
  if (fromClient && follow != nullptr) {
    bool frames = follow->clientFrames != nullptr;
    if (!FollowClientBlock(c, old, length, readAt)) {
      from.uncounted += from.buffer.Length - old;
      Log.LogInform(client, "Out of memory");
      EndConnection(c, End::ClientGone);
      return 0;
    }
    if (frames) FeedFrames(c, from, from.buffer.Data + old, length);
  } else {
    Block block;
    ClassifyBlock(c, from, old, length, block);
    ReportData(c, from, from.buffer.Data + old, length, block, readAt);
    if (!fromClient && follow != nullptr) {
      bool frames = follow->serverFrames != nullptr;
      FollowServerBlock(c, old, length);
      if (c->Closing) return 0;
      if (frames) FeedFrames(c, from, from.buffer.Data + old, length);
    }
  }
  // Replacements change what waits; the bytes just read are all counted here.
  Forward(c, from, from.buffer.Length - old);
  return r.count;
}

std::int32_t Relay::Sendable(Connection* c, Direction& from, std::chrono::steady_clock::time_point now,
                             std::int32_t sent) {
  if (c->IsClient(from) && !c->ServerConnected()) return 0;
  std::int32_t may = from.buffer.Length - from.heldBack - from.sentAhead - sent;
  if (from.schedule != nullptr) {
    std::size_t allowance = from.schedule->Allowance(now);
    if (allowance < static_cast<std::size_t>(std::max(may, 0))) may = static_cast<std::int32_t>(allowance);
  }
  return may;
}

bool Relay::Forward(Connection* c, Direction& from, std::int32_t fresh) {
  const bool fromClient = c->IsClient(from);
  Direction& to = c->Other(from);
  // Only a schedule needs the time: a plain send asks no clock.
  auto now = from.schedule != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::int32_t sent = 0;
  int error = 0;
  bool failed = false;
  // Without conditions one pass sends everything that may go; with them, each piece is one send.
  while (!from.waitingForRoom) {
    std::int32_t may = Sendable(c, from, now, sent);
    if (may <= 0) break;
    int n = SendWaiting(sockets_, from.buffer, to.socket, error, may, from.sentAhead + sent);
    if (n < 0) {
      failed = true;
      break;
    }
    sent += n;
    if (from.schedule != nullptr && n > 0) from.schedule->Forwarded(static_cast<std::size_t>(n), now);
    if (n < may) from.waitingForRoom = true;  // the socket reports room again
    if (from.schedule == nullptr || from.schedule->Event() != ConditionEvent::None) break;
  }
  if (sent > 0) CountTotal(c, from, sent);
  // Sent bytes leave the buffer, but those of a block not shown yet stay until it is (and go once it is,
  // even when nothing more was sent).
  std::int32_t shown = from.buffer.Length - PendingBytes(c, from);
  std::int32_t drop = std::min(from.sentAhead + sent, shown);
  from.sentAhead += sent - drop;
  if (drop > 0) DropFront(heap_, from.buffer, drop);
  if (failed) {
    Buffered(c, from) += fresh - sent;  // shown by the teardown that follows
    Log.LogInform(c->Number, fromClient ? "Could not send data to Server" : "Could not send data to Client");
    EndConnection(c, fromClient ? End::ServerGone : End::ClientGone, ReasonFor(c, to.socket, error));
    return false;
  }
  if (fresh - sent != 0) CountBuffered(c, from, fresh - sent);
  if (from.schedule != nullptr) AfterConditionedSend(c, from, now);
  return !c->Closing;
}

void Relay::ForwardHeld(Connection* c, Direction& from) {
  if (c->Closing) return;
  if (from.buffer.Length > 0) {
    if (!Forward(c, from, 0)) return;
    TakeBack(from.buffer);  // an idle direction holds no block
  }
  PassOnEnds(c);
  if (!c->Closing) ResumeIfDrained(c, from);
}

int Relay::ReasonFor(Connection* c, platform::SocketId s, int error) {
  // A TLS alert has no error number of its own: its words say more than "Unhandled error".
  std::string reason = sockets_.StreamFailure(s);
  if (reason.empty()) return error;
  LogInformLines(c->Number, reason);
  return 0;
}

void Relay::FinishStream(Connection* c, Direction& from) {
  // Read what is left as the backlog allows; the memory may also run short on the way: a read that could
  // not take everything is followed by another, so no byte waiting in the socket is forgotten.
  for (;;) {
    if (Backlogged(from)) {
      Hold(from, true);
      return;
    }
    std::int32_t n = ReadFrom(c, from, ReadAll);
    if (c->Closing || from.ended) return;
    if (n == 0) break;
    int error = 0;
    if (sockets_.Available(from.socket, error) <= 0) break;
  }
  SenderEnded(c, from);
}

void Relay::SenderEnded(Connection* c, Direction& from) {
  const bool fromClient = c->IsClient(from);
  if (fromClient) {
    // A head that never ended is forwarded as it came.
    ReleaseAllClientBytes(c);
  } else {
    ServerStreamEnded(c);
  }
  // What the transport noted about its end (a TLS stream cut short) belongs before the end itself; its
  // own report may come only after the connection is gone.
  TransportNotes(c, from.socket);
  // An orderly end is no trouble: it is drawn as the connection's other progress.
  Log.LogMessage(c->Number, fromClient ? "Client disconnected" : "Server disconnected");
  from.ended = true;
  if (fromClient && from.buffer.Length > 0 && !Forward(c, from, 0)) return;
  PassOnEnds(c);
}

void Relay::FlushFrom(Connection* c, Direction& from) {
  if (c->Closing) return;
  from.waitingForRoom = false;
  ForwardHeld(c, from);
}

void Relay::PassOnEnds(Connection* c) {
  if (c->Closing) return;
  std::int32_t client = c->Number;
  // An end is passed on only after everything the side sent before it has been delivered.
  Direction& up = c->fromClient;
  Direction& down = c->fromServer;
  if (up.ended && c->ServerConnected() && !up.endPassedOn && up.buffer.Length == 0) {
    sockets_.ShutdownSend(down.socket);
    up.endPassedOn = true;
    for (log::TrafficSink* sink : sinks_) sink->StreamEnded(client, log::Direction::ClientToServer, Log.Now());
  }
  if (down.ended && !down.endPassedOn && down.buffer.Length == 0) {
    sockets_.ShutdownSend(up.socket);
    down.endPassedOn = true;
    for (log::TrafficSink* sink : sinks_) sink->StreamEnded(client, log::Direction::ServerToClient, Log.Now());
  }
  // Both directions have ended and everything has been delivered (after a cut, both ends were passed on
  // first and the peers' own ends are awaited).
  if (up.ended && down.ended && up.endPassedOn && down.endPassedOn) EndConnection(c, End::Orderly);
}

void Relay::Hold(Direction& from, bool close) {
  // Held below its own mark: the total is what holds it, and a fall below the total must look for it.
  if (from.buffer.Length < HighMark) totalExceeded_ = true;
  if (!from.held) {
    from.held = true;
    ++heldCount_;
  }
  if (close) from.closeHeld = true;
}

void Relay::ResumeIfDrained(Connection* c, Direction& from) {
  bool belowTotal = BufferedTotal() < TotalMark;
  if (from.held && from.buffer.Length < LowMark) {
    if (belowTotal) {
      Resume(c, from);
    } else {
      // Drained, but held by the total now: only a fall below the total will look for it again.
      totalExceeded_ = true;
    }
  }
  if (totalExceeded_ && belowTotal && !c->Closing) {
    totalExceeded_ = false;
    ResumeAllBelowTotal();
  }
}

void Relay::Resume(Connection* c, Direction& from) {
  assert(from.held && heldCount_ > 0);
  from.held = false;
  --heldCount_;
  if (from.closeHeld) {
    from.closeHeld = false;
    FinishStream(c, from);
  } else {
    // A read step arms again the readable report that was left unanswered.
    ReadFrom(c, from);
  }
}

void Relay::ResumeAllBelowTotal() {
  for (Connection* c = connections_; c != nullptr && heldCount_ > 0;) {
    Connection* next = c->Next;
    for (Direction* from : {&c->fromClient, &c->fromServer}) {
      if (c->Closing) break;
      if (from->held && from->buffer.Length < HighMark) {
        if (BufferedTotal() < TotalMark) {
          Resume(c, *from);
        } else {
          totalExceeded_ = true;  // the total rose again on the way: the next fall below it looks again
          return;
        }
      }
    }
    c = next;
  }
}

}  // namespace tapline::engine
