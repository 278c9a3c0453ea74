// Following a connection's HTTP/1.x: every request's own Host line is replaced however its head was cut
// into reads and whatever its body holds; a client block is shown once none of its bytes may still change;
// what was understood (heads, bodies, ends, WebSocket messages) goes to the sinks.
#include <algorithm>
#include <cassert>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/relay.h"

namespace tapline::engine {

namespace {

// Where a byte of a stream stands in its direction's buffer: `fed` bytes of the stream have been read and
// the buffer ends with the last of them (replacements before `offset` do not move it).
std::int32_t IndexOf(const TransferBuffer& buffer, std::uint64_t fed, std::uint64_t offset) {
  assert(fed >= offset && fed - offset <= static_cast<std::uint64_t>(buffer.Length));
  return buffer.Length - static_cast<std::int32_t>(fed - offset);
}

}  // namespace

HttpFollow* Relay::FollowOf(Connection* c) {
  if (c->http == nullptr) {
    c->http = std::make_unique<HttpFollow>();
    bool fields = false;
    for (const log::TrafficSink* sink : sinks_) fields = fields || sink->WantsHttpFields();
    c->http->reader.KeepOnlyFraming(!fields);
  }
  return c->http->done ? nullptr : c->http.get();
}

bool Relay::FollowClientBlock(Connection* c, std::int32_t old, std::int32_t n, log::TimePoint readAt) {
  HttpFollow& follow = *c->http;
  std::vector<http::RequestEvent>& events = follow.requestEvents;
  events.clear();
  follow.reader.FromClient(c->fromClient.buffer.Data + old, static_cast<std::size_t>(n), events);
  follow.pending.push_back(HttpFollow::PendingBlock{n, readAt});
  if (!FollowRequests(c, events)) return false;
  ReleaseClientBlocks(c);
  return true;
}

bool Relay::FollowRequests(Connection* c, std::vector<http::RequestEvent>& events) {
  if (events.empty()) return true;
  std::uint64_t fed = c->http->reader.Requests().Fed();
  // In stream order: a body's place in the buffer is known until a later head's line is replaced.
  for (http::RequestEvent& event : events) {
    if (auto* head = std::get_if<http::RequestHead>(&event); head != nullptr && !hostLine_.empty()) {
      if (head->host == http::HostDecision::TooLong) {
        Log.LogInform(c->Number, "Host line not rewritten: the request header is over 8192 bytes from its Host line");
      }
      if (head->host == http::HostDecision::Rewrite && !ReplaceHost(c, *head)) return false;
    }
    ReportHttpEvent(c, c->fromClient, event, fed);
  }
  NoteDone(c);
  return true;
}

bool Relay::ReplaceHost(Connection* c, http::RequestHead& head) {
  HttpFollow& follow = *c->http;
  TransferBuffer& buffer = c->fromClient.buffer;
  std::uint64_t fed = follow.reader.Requests().Fed();
  std::int32_t at = IndexOf(buffer, fed, head.hostAt);
  auto oldLength = static_cast<std::int32_t>(head.hostLength);
  std::int32_t delta = ReplaceHostLine(heap_, buffer, at, oldLength, hostLine_);
  if (delta == ReplaceFailed) return false;
  // The line is in blocks not shown yet: the block where it starts shows all of the new line, in its
  // colour; a later block that held part of the old line loses that part (and may be left empty).
  std::int32_t start = buffer.Length - delta;
  for (const auto& block : follow.pending) start -= block.length;
  auto newLength = static_cast<std::int32_t>(hostLine_.size());
  for (auto& block : follow.pending) {
    std::int32_t blockStart = start;
    std::int32_t blockEnd = start + block.length;
    start = blockEnd;
    std::int32_t overlap = std::max(0, std::min(blockEnd, at + oldLength) - std::max(blockStart, at));
    if (at >= blockStart && at < blockEnd) {
      if (block.hostAt < 0) {  // a block shows one replaced line in colour: its first
        block.hostAt = at - blockStart;
        block.hostLength = newLength;
      }
      block.length += newLength - overlap;
    } else {
      block.length -= overlap;
    }
  }
  std::erase_if(follow.pending, [](const HttpFollow::PendingBlock& b) { return b.length == 0; });
  // The sinks hear the request as forwarded.
  for (auto it = head.headers.rbegin(); it != head.headers.rend(); ++it) {
    if (it->name == "Host") {
      it->value = hostLine_.substr(6, hostLine_.size() - 8);
      break;
    }
  }
  return true;
}

void Relay::ReleaseClientBlocks(Connection* c) { ShowClientBlocks(c, false); }

void Relay::ReleaseAllClientBytes(Connection* c) {
  if (c->http == nullptr || (c->fromClient.heldBack == 0 && c->http->pending.empty())) return;
  // The client has ended: a head that never ended is forwarded as it came.
  ShowClientBlocks(c, true);
}

void Relay::ShowClientBlocks(Connection* c, bool all) {
  HttpFollow& follow = *c->http;
  Direction& from = c->fromClient;
  const http::RequestReader& requests = follow.reader.Requests();
  from.heldBack = all ? 0 : static_cast<std::int32_t>(requests.Fed() - requests.Forwardable());
  std::int32_t start = from.buffer.Length - PendingBytes(c, from);
  assert(start >= 0);
  std::size_t shown = 0;
  for (const auto& block : follow.pending) {
    if (start + block.length > from.buffer.Length - from.heldBack) break;
    Block b;
    b.host = HostLine{block.hostAt, block.hostLength};
    ClassifyBlock(c, from, start, block.length, b);
    ReportData(c, from, from.buffer.Data + start, block.length, b, block.readAt);
    start += block.length;
    ++shown;
  }
  follow.pending.erase(follow.pending.begin(), follow.pending.begin() + static_cast<std::ptrdiff_t>(shown));
}

std::int32_t Relay::PendingBytes(const Connection* c, const Direction& from) const {
  if (c->http == nullptr || !c->IsClient(from)) return 0;
  std::int32_t bytes = 0;
  for (const auto& block : c->http->pending) bytes += block.length;
  return bytes;
}

void Relay::FollowServerBlock(Connection* c, std::int32_t old, std::int32_t n) {
  HttpFollow& follow = *c->http;
  Direction& from = c->fromServer;
  std::vector<http::ResponseEvent>& answers = follow.responseEvents;
  std::vector<http::RequestEvent>& requests = follow.requestEvents;
  answers.clear();
  requests.clear();
  follow.reader.FromServer(from.buffer.Data + old, static_cast<std::size_t>(n), answers, requests);
  follow.serverFed += static_cast<std::uint64_t>(n);
  for (http::ResponseEvent& event : answers) ReportHttpEvent(c, from, event, follow.serverFed);
  NoteDone(c);
  if (requests.empty() && c->fromClient.heldBack == 0) return;
  // An answer lets held client bytes go: after an upgrade refused, the next request's; after one granted,
  // the new protocol's.
  if (!FollowRequests(c, requests)) {
    Log.LogInform(c->Number, "Out of memory");
    EndConnection(c, End::ClientGone);
    return;
  }
  ReleaseClientBlocks(c);
  ForwardHeld(c, c->fromClient);
}

void Relay::ServerStreamEnded(Connection* c) {
  if (c->http == nullptr || c->http->done) return;
  std::vector<http::ResponseEvent> answers;
  c->http->reader.ServerEnded(answers);
  for (http::ResponseEvent& event : answers) ReportHttpEvent(c, c->fromServer, event, c->http->serverFed);
}

template <typename Event>
void Relay::ReportHttpEvent(Connection* c, Direction& from, Event& event, std::uint64_t fed) {
  const bool fromClient = c->IsClient(from);
  log::HttpEvent e{c->Number, fromClient ? log::Direction::ClientToServer : log::Direction::ServerToClient, Log.Now()};
  if constexpr (std::is_same_v<Event, http::RequestEvent>) {
    if (auto* head = std::get_if<http::RequestHead>(&event)) {
      e.request = head;
      c->HttpRequestSeen = 1;  // the answer's head is shown as text even when its body is not
    }
  } else {
    if (auto* head = std::get_if<http::ResponseHead>(&event)) e.response = head;
  }
  if (auto* piece = std::get_if<http::BodyPiece>(&event)) {
    if (piece->length == 0) return;
    e.body = from.buffer.Data + IndexOf(from.buffer, fed, piece->offset);
    e.bodyLength = static_cast<std::size_t>(piece->length);
  } else if (auto* end = std::get_if<http::MessageEnd>(&event)) {
    e.end = end;
  } else if (auto* stop = std::get_if<http::Passthrough>(&event)) {
    e.stop = stop;
  }
  for (log::TrafficSink* sink : sinks_) sink->Http(e);
  // The stop is heard before the first message after it.
  if (e.stop != nullptr) StartFrames(c, from, *e.stop, fed);
}

void Relay::NoteDone(Connection* c) {
  HttpFollow& follow = *c->http;
  if (follow.reader.Requests().CurrentState() == http::RequestReader::State::Passthrough &&
      follow.reader.Responses().CurrentState() == http::ResponseReader::State::Passthrough &&
      follow.clientFrames == nullptr && follow.serverFrames == nullptr) {
    follow.done = true;
  }
}

void Relay::StartFrames(Connection* c, Direction& from, const http::Passthrough& stop, std::uint64_t fed) {
  HttpFollow& follow = *c->http;
  const bool fromClient = c->IsClient(from);
  // The answer says whether the new protocol is WebSocket; its head is read first, so the client's side,
  // which stops at the same upgrade, finds the server's frames already followed.
  if (stop.reason != http::PassthroughReason::Upgraded) return;
  if (fromClient ? follow.serverFrames == nullptr : !stop.websocket) return;
  auto& frames = fromClient ? follow.clientFrames : follow.serverFrames;
  frames = std::make_unique<http::WebSocketReader>();
  (fromClient ? follow.clientFramesAt : follow.serverFramesAt) = stop.offset;
  // Frames already in the buffer (the rest of the block that held the end of the head, or client bytes
  // held while the answer was awaited).
  if (fed > stop.offset) {
    std::int32_t at = IndexOf(from.buffer, fed, stop.offset);
    FeedFrames(c, from, from.buffer.Data + at, from.buffer.Length - at);
  }
}

void Relay::FeedFrames(Connection* c, Direction& from, const char* bytes, std::int32_t n) {
  HttpFollow& follow = *c->http;
  const bool fromClient = c->IsClient(from);
  auto& frames = fromClient ? follow.clientFrames : follow.serverFrames;
  if (frames == nullptr || n <= 0) return;
  std::vector<http::WebSocketEvent> events;
  frames->Feed(bytes, static_cast<std::size_t>(n), events);
  log::HttpEvent base{c->Number, fromClient ? log::Direction::ClientToServer : log::Direction::ServerToClient,
                      Log.Now()};
  for (http::WebSocketEvent& event : events) {
    if (auto* message = std::get_if<http::WebSocketMessage>(&event)) {
      log::HttpEvent e = base;
      e.webSocket = message;
      for (log::TrafficSink* sink : sinks_) sink->Http(e);
    } else {
      frames.reset();  // not WebSocket as far as can be told: the rest passes as it is
      break;
    }
  }
}

}  // namespace tapline::engine
