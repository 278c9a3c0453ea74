/*
 * Turns the relay's per-connection HTTP events into completed request and answer exchanges. Opened
 * creates a Connection record under its id, Data stamps when each direction's next message began,
 * and Http sends request events to RequestEvent and answer events to AnswerEvent. Those two fill a
 * deque of pending exchanges kept in request order, and an answer goes to the oldest pending
 * exchange with its message number. Complete hands that front exchange to each listener and then
 * drops it. Closed and FinishAll complete whatever is left as cut short.
 */
#include "log/http_exchanges.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace tapline::log {

namespace {

double MillisecondsAfter(TimePoint from, TimePoint to) {
  // Negative spans are clamped, so a start 5 ms after the end gives 0, not -5.
  return std::max(std::chrono::duration<double, std::milli>(to - from).count(), 0.0);
}

}  // namespace

TimePoint HttpExchanges::Starts::Take(TimePoint fallback) {
  // Prefers the first block read while awaiting. Failing that, and only if a message has ended, it
  // uses that end time, because the new message began in the same block. Otherwise it uses the
  // event's own time.
  const TimePoint at = next ? *next : awaiting && lastEnd != TimePoint{} ? lastEnd : fallback;
  // Resetting means the next message needs a fresh end, or a fresh block, before it can be
  // stamped.
  awaiting = false;
  next.reset();
  return at;
}

void HttpExchanges::AddListener(ExchangeListener* listener) { listeners_.push_back(listener); }

std::size_t HttpExchanges::OpenExchanges() const {
  std::size_t n = 0;
  // Counts pending exchanges across every connection.
  for (const auto& [id, c] : connections_) n += c.exchanges.size();
  return n;
}

void HttpExchanges::FinishAll() {
  for (auto& [id, c] : connections_) {
    while (!c.exchanges.empty()) Complete(c, true);
  }
  // Safe only after the loop has emptied every deque, since Complete works on a connection's
  // entry.
  connections_.clear();
}

void HttpExchanges::Opened(const ConnectionOpened& event) {
  Connection& c = connections_[event.id];
  // Overwrites any record left under this id, so no stale exchanges, flags or starts carry over.
  c = Connection{};
  c.client = event.client.ToString();
  // Until ServerConnected reports the connected endpoint, the server reads as the remote host and
  // port the user gave, as host:port.
  c.server = event.remoteHost + ":" + std::to_string(event.remotePort);
}

void HttpExchanges::ServerConnected(std::int32_t id, const platform::Endpoint& server, TimePoint) {
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.server = server.ToString();
}

void HttpExchanges::Data(const DataRead& event) {
  auto it = connections_.find(event.id);
  if (it == connections_.end()) return;
  Starts& starts = it->second.starts[event.direction == Direction::ClientToServer ? 0 : 1];
  // Only the first block read after an end counts; later blocks of the same message leave the
  // start alone.
  if (starts.awaiting && !starts.next) starts.next = event.readAt;
}

void HttpExchanges::Http(const HttpEvent& event) {
  auto it = connections_.find(event.id);
  if (it == connections_.end()) return;
  if (event.direction == Direction::ClientToServer) {
    RequestEvent(it->second, event);
  } else {
    AnswerEvent(it->second, event);
  }
}

void HttpExchanges::RequestEvent(Connection& c, const HttpEvent& event) {
  Starts& starts = c.starts[0];
  if (event.request != nullptr) {
    const http::RequestHead& head = *event.request;
    Pending pending;
    pending.message = head.message;
    http::Exchange& x = pending.exchange;
    x.connection = event.id;
    x.client = c.client;
    x.server = c.server;
    x.request.method = head.method;
    x.request.target = head.target;
    x.request.version = head.version;
    x.request.headers = head.headers;
    // The head's byte span: headerEnd minus offset.
    x.request.headersSize = static_cast<std::int64_t>(head.headerEnd - head.offset);
    x.request.body.unchunked = true;
    x.request.startedAt = starts.Take(event.at);
    c.exchanges.push_back(std::move(pending));
    // Body and end events now go to this newest exchange.
    c.readingRequest = true;
    return;
  }
  const bool ended = event.end != nullptr || event.stop != nullptr;
  // A stop counts as an end here, so the next request's start can fall back to this time.
  if (ended) {
    starts.awaiting = true;
    starts.lastEnd = event.at;
  }
  if (!c.readingRequest) return;  // its exchange was completed early (answered before its end)
  assert(!c.exchanges.empty());
  http::Exchange& x = c.exchanges.back().exchange;
  if (event.body != nullptr) {
    x.request.body.Append(std::string_view(event.body, event.bodyLength));
  } else if (ended) {
    c.readingRequest = false;
    // Milliseconds from the request's start to the event that ended it.
    x.timings.requestSent = MillisecondsAfter(x.request.startedAt, event.at);
  }
}

void HttpExchanges::AnswerEvent(Connection& c, const HttpEvent& event) {
  Starts& starts = c.starts[1];
  if (event.response != nullptr) {
    const http::ResponseHead& head = *event.response;
    const TimePoint began = starts.Take(event.at);
    // An answer goes to the request it names; one that answers nothing Tapline saw is left out.
    while (!c.exchanges.empty() && c.exchanges.front().message < head.message) Complete(c, true);
    // An answer numbered below every pending request, or matching none, is dropped. For example,
    // with request 3 pending, answer 2 returns here.
    if (c.exchanges.empty() || c.exchanges.front().message != head.message) return;
    http::Exchange& x = c.exchanges.front().exchange;
    // Set only by the first head, so for an interim answer followed by a final one it measures the
    // interim head.
    if (x.timings.firstResponseByte < 0) x.timings.firstResponseByte = MillisecondsAfter(x.request.startedAt, began);
    if (head.interim) {
      // A 100 Continue and the like: the real answer follows.
      starts.awaiting = true;
      starts.lastEnd = event.at;
      return;
    }
    x.responded = true;
    x.response.status = head.status;
    x.response.reason = head.reason;
    x.response.version = head.version;
    x.response.headers = head.headers;
    x.response.headersSize = static_cast<std::int64_t>(head.headerEnd - head.offset);
    x.response.body.unchunked = true;
    // Body and end events now go to the front exchange.
    c.readingAnswer = true;
    return;
  }
  if (!c.readingAnswer) return;
  assert(!c.exchanges.empty());
  http::Exchange& x = c.exchanges.front().exchange;
  if (event.body != nullptr) {
    x.response.body.Append(std::string_view(event.body, event.bodyLength));
  } else if (event.end != nullptr) {
    x.timings.responseEnd = MillisecondsAfter(x.request.startedAt, event.at);
    // The next answer's start can fall back to this end if its first block was read before the
    // next Data.
    starts.awaiting = true;
    starts.lastEnd = event.at;
    Complete(c, false);
  } else if (event.stop != nullptr) {
    // A stop with no end completes the exchange as cut short.
    Complete(c, true);
  }
}

void HttpExchanges::Complete(Connection& c, bool cutShort) {
  assert(!c.exchanges.empty());
  if (c.exchanges.size() == 1) c.readingRequest = false;  // the rest of an early-answered request is not kept
  c.readingAnswer = false;
  http::Exchange& x = c.exchanges.front().exchange;
  x.cutShort = cutShort;
  // Listeners see the exchange before it is popped, so the reference stays valid during each call.
  for (ExchangeListener* listener : listeners_) listener->ExchangeCompleted(x);
  c.exchanges.pop_front();
}

void HttpExchanges::Closed(std::int32_t id, bool, TimePoint) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  while (!it->second.exchanges.empty()) Complete(it->second, true);
  // Erased only after every pending exchange has been handed out.
  connections_.erase(it);
}

}  // namespace tapline::log
