/*
 * Keeps a record of each connection, keyed by number, built from the traffic sink's events: Opened
 * creates it, ServerConnected or ConnectFailed settles its server, and Data, Http, ConditionMet
 * and StreamEnded fill it until Closed moves it to the ended queue. Raw blocks are held within a
 * per-direction bound and then within a store-wide total, letting go of bytes but keeping the
 * blocks' sizes. HTTP bodies and WebSocket payloads have their own total. Completed exchanges come
 * back from `exchanges_` through ExchangeCompleted. Past kEndedRows ended connections, the oldest
 * are erased and their bytes are taken off both totals.
 */
#include "log/conversation_store.h"

#include <cassert>

#include "log/text_lines.h"

namespace tapline::log {

// The final return answers only values outside the enumerators.
const char* StateName(ConversationState state) {
  switch (state) {
    case ConversationState::Connecting: return "connecting";
    case ConversationState::Open: return "open";
    case ConversationState::HalfClosed: return "half-closed";
    case ConversationState::Ended: return "ended";
    case ConversationState::Failed: return "failed";
  }
  return "";
}

// Counts a removal as well as a change, since every connection goes.
void ConversationStore::Clear() {
  conversations_.clear();
  endedOrder_.clear();
  keptTotal_ = 0;
  httpTotal_ = 0;
  ++version_;
  ++removals_;
}

const Conversation* ConversationStore::Find(std::int32_t number) const {
  auto it = conversations_.find(number);
  return it == conversations_.end() ? nullptr : &it->second;
}

// operator[] creates the entry or reuses one with the same number; resetting it to Conversation{}
// makes a reused number start empty. `remote` joins host and port, e.g. "example.org:443".
void ConversationStore::Opened(const ConnectionOpened& event) {
  Conversation& c = conversations_[event.id];
  c = Conversation{};
  c.number = event.id;
  c.client = event.client;
  c.remote = event.remoteHost + ":" + std::to_string(event.remotePort);
  c.opened = event.at;
  exchanges_.Opened(event);
  ++version_;
}

void ConversationStore::ServerConnected(std::int32_t id, const platform::Endpoint& server, TimePoint) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  it->second.server = server;
  it->second.serverKnown = true;
  exchanges_.ServerConnected(id, server, TimePoint{});
  // Only Connecting becomes Open, so a state reached earlier (Failed, HalfClosed) is not undone.
  if (it->second.state == ConversationState::Connecting) it->second.state = ConversationState::Open;
  ++version_;
}

void ConversationStore::ConnectFailed(std::int32_t id, const platform::Endpoint& server, TimePoint at) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  it->second.server = server;
  it->second.state = ConversationState::Failed;
  it->second.closed = at;
  ++version_;
}

// Index 0 is client to server. The block keeps its `size`, so the list still shows it; swapping
// with an empty string gives back the buffer's capacity, not only its length.
void ConversationStore::LetGo(Conversation& c, ConversationBlock& block) {
  const auto length = static_cast<std::int64_t>(block.bytes.size());
  c.kept[block.direction == Direction::ClientToServer ? 0 : 1] -= length;
  keptTotal_ -= length;
  c.bytesLetGo += length;
  std::string().swap(block.bytes);
}

void ConversationStore::DropLetGoFront(Conversation& c) {
  // Blocks whose bytes went leave the front; one let go in the middle stays, marked, in its place.
  while (!c.blocks.empty() && c.blocks.front().bytes.empty()) {
    c.blocks.pop_front();
    ++c.blocksLetGo;
  }
}

// The map iterates in number order, so the lowest numbers lose bytes first, both directions from
// the front. Whole blocks go, so the total can end below kTotal by up to one block.
void ConversationStore::KeepWithinTotal() {
  // The oldest connections' blocks go first.
  for (auto it = conversations_.begin(); keptTotal_ > kTotal && it != conversations_.end(); ++it) {
    for (ConversationBlock& b : it->second.blocks) {
      if (keptTotal_ <= kTotal) break;
      LetGo(it->second, b);
    }
    DropLetGoFront(it->second);
  }
}

void ConversationStore::Data(const DataRead& event) {
  auto it = conversations_.find(event.id);
  if (it == conversations_.end()) return;
  Conversation& c = it->second;
  exchanges_.Data(event);
  const int d = event.direction == Direction::ClientToServer ? 0 : 1;
  c.bytes[d] += event.length;
  // Only the client's first block is ever tried: `firstLineDone` is set even when that block is
  // not text or starts with a line end.
  if (d == 0 && !c.firstLineDone) {
    // The first line of what the client said, when it is text: a request line, a command.
    c.firstLineDone = true;
    // Stops at CR, LF or kFirstLine bytes, e.g. "GET / HTTP/1.1\r\nHost…" gives end 14 and "GET /
    // HTTP/1.1".
    std::size_t end = 0;
    const auto length = static_cast<std::size_t>(event.length);
    while (end < length && end < kFirstLine && event.bytes[end] != '\r' && event.bytes[end] != '\n') ++end;
    if (end > 0 && IsUtf8Text(event.bytes, end)) c.firstLine.assign(event.bytes, end);
  }
  // A block larger than the direction's bound keeps only its end (never with a read step of today).
  const auto length = static_cast<std::int64_t>(event.length);
  // Example: a 1.5 MiB block gives skip 0.5 MiB and keep 1 MiB, taken from `event.bytes + skip`.
  const std::int64_t skip = length > kPerDirection ? length - kPerDirection : 0;
  const std::int64_t keep = length - skip;
  // This direction's oldest bytes go first; the other direction's stay. Blocks let go one after another
  // become one mark, so that a long flood leaves no trail of empty blocks behind.
  for (std::size_t i = 0; i < c.blocks.size() && c.kept[d] + keep > kPerDirection;) {
    ConversationBlock& b = c.blocks[i];
    if (b.direction != event.direction || b.bytes.empty()) {
      ++i;
      continue;
    }
    LetGo(c, b);
    ConversationBlock* before = i > 0 ? &c.blocks[i - 1] : nullptr;
    if (before != nullptr && before->bytes.empty() && before->direction == b.direction) {
      before->size += b.size;
      c.blocks.erase(c.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      ++c.blocksLetGo;  // the list's later blocks keep their places as counted from the first
    } else {
      ++i;
    }
  }
  DropLetGoFront(c);
  c.blocks.push_back(ConversationBlock{event.direction, event.readAt, length,
                                       std::string(event.bytes + skip, static_cast<std::size_t>(keep)),
                                       skip == 0 ? event.continued : 0});
  c.kept[d] += keep;
  keptTotal_ += keep;
  c.bytesLetGo += skip;
  // The store-wide bound is checked after the per-direction one and may take bytes from this
  // connection as well as others.
  KeepWithinTotal();
  ++version_;
}

void ConversationStore::ConditionMet(std::int32_t id, Direction, const std::string& text, TimePoint) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  Conversation& c = it->second;
  if (!c.conditionText.empty()) c.conditionText += '\n';
  c.conditionText += text;
  // With no space, find gives npos and the whole text is the word; "Cut after 1,000 bytes toward
  // the Client" gives "Cut".
  c.conditionWord = text.substr(0, text.find(' '));
  ++version_;
}

void ConversationStore::StreamEnded(std::int32_t id, Direction direction, TimePoint) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  Conversation& c = it->second;
  c.ended[direction == Direction::ClientToServer ? 0 : 1] = true;
  // A second direction's end leaves HalfClosed as it is; Connecting is not changed.
  if (c.state == ConversationState::Open) c.state = ConversationState::HalfClosed;
  ++version_;
}

void ConversationStore::Closed(std::int32_t id, bool orderly, TimePoint at) {
  // Exchanges complete through ExchangeCompleted while the conversation is still in the map,
  // before Ended can erase it. A Failed state from ConnectFailed stays Failed even on an orderly
  // close.
  exchanges_.Closed(id, orderly, at);  // what is still open is completed, cut short, before the end
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  Conversation& c = it->second;
  if (c.state != ConversationState::Failed) c.state = orderly ? ConversationState::Ended : ConversationState::Failed;
  c.closed = at;
  Ended(c);
  ++version_;
}

void ConversationStore::Ended(Conversation& c) {
  endedOrder_.push_back(c.number);
  // With kEndedRows 1000, the 1001st connection to end erases the first. A number whose entry is
  // already gone is skipped.
  while (endedOrder_.size() > kEndedRows) {
    auto it = conversations_.find(endedOrder_.front());
    endedOrder_.pop_front();
    if (it == conversations_.end()) continue;
    for (const ConversationBlock& b : it->second.blocks) keptTotal_ -= static_cast<std::int64_t>(b.bytes.size());
    httpTotal_ -= HttpBytes(it->second);
    conversations_.erase(it);
    ++removals_;
  }
}

void ConversationStore::Http(const HttpEvent& event) {
  // Ordinary HTTP events only feed `exchanges_`; what they change arrives through
  // ExchangeCompleted, which counts the change itself.
  if (event.webSocket == nullptr) {
    exchanges_.Http(event);
    return;
  }
  auto it = conversations_.find(event.id);
  if (it == conversations_.end()) return;
  Conversation& c = it->second;
  ConversationMessage kept{event.direction, event.at, *event.webSocket};
  if (kept.message.payload.size() > kMessagePayload) kept.message.payload.resize(kMessagePayload);
  httpTotal_ += static_cast<std::int64_t>(kept.message.payload.size());
  c.messages.push_back(std::move(kept));
  // Past kMessages the oldest message goes, and whatever of its payload is still held comes off
  // the total.
  if (c.messages.size() > kMessages) {
    httpTotal_ -= static_cast<std::int64_t>(c.messages.front().message.payload.size());
    c.messages.pop_front();
    ++c.messagesLetGo;
  }
  KeepHttpWithinTotal();
  ++version_;
}

void ConversationStore::ExchangeCompleted(const http::Exchange& exchange) {
  auto it = conversations_.find(exchange.connection);
  if (it == conversations_.end()) return;  // cleared since it began
  it->second.exchanges.push_back(exchange);
  httpTotal_ += static_cast<std::int64_t>(exchange.request.body.bytes.size() + exchange.response.body.bytes.size());
  KeepHttpWithinTotal();
  ++version_;
}

// Bodies and payloads already emptied add nothing, so this is what the conversation still counts
// toward `httpTotal_`.
std::int64_t ConversationStore::HttpBytes(const Conversation& c) {
  std::size_t n = 0;
  for (const http::Exchange& x : c.exchanges) n += x.request.body.bytes.size() + x.response.body.bytes.size();
  for (const ConversationMessage& m : c.messages) n += m.message.payload.size();
  return static_cast<std::int64_t>(n);
}

void ConversationStore::KeepHttpWithinTotal() {
  // The oldest connections' bodies and payloads go first; the exchanges and messages stay, with their sizes.
  auto letGo = [this](http::Body& body) {
    if (body.bytes.empty()) return;
    httpTotal_ -= static_cast<std::int64_t>(body.bytes.size());
    std::string().swap(body.bytes);
    // Truncated is set only when the body had wire bytes.
    body.truncated = body.wireSize > 0;
  };
  for (auto it = conversations_.begin(); httpTotal_ > kHttpTotal && it != conversations_.end(); ++it) {
    for (http::Exchange& x : it->second.exchanges) {
      if (httpTotal_ <= kHttpTotal) return;
      letGo(x.request.body);
      letGo(x.response.body);
    }
    // Payloads are emptied without a mark; WebSocketSummary then reports "the first 0 shown",
    // since the length is kept.
    for (ConversationMessage& m : it->second.messages) {
      if (httpTotal_ <= kHttpTotal) return;
      httpTotal_ -= static_cast<std::int64_t>(m.message.payload.size());
      std::string().swap(m.message.payload);
    }
  }
  assert(httpTotal_ >= 0);
}

}  // namespace tapline::log
