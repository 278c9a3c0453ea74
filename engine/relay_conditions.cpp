// Network conditions on the data path: each direction's schedule says how many of its waiting bytes may
// go; a timer of the loop looks again when more may; a threshold met cuts, resets or stalls the connection.
#include <chrono>
#include <memory>

#include "engine/relay.h"

namespace tapline::engine {

namespace {

using Clock = std::chrono::steady_clock;

// A peer that never ends its stream after a cut is let go after this long.
constexpr auto kCutGrace = std::chrono::seconds(10);
// A reset waits for the bytes before it to be acknowledged, looking this often, at most this many times.
constexpr int kResetPollMs = 2;
constexpr int kResetPolls = 1000;

}  // namespace

Connection* Relay::Numbered(std::int32_t number, std::uint64_t serial) const {
  auto it = numbered_.find(number);
  if (it == numbered_.end() || it->second->Serial != serial || it->second->Closing) return nullptr;
  return it->second;
}

std::int32_t Relay::ForwardableOf(const Direction& from, std::int32_t length) const {
  const DirectionConditions& conditions = from.schedule->Conditions();
  std::uint64_t last = 0;  // the most bytes that direction will ever forward; 0 for no end
  for (std::uint64_t t : {conditions.cutAfter, conditions.resetAfter}) {
    if (t != 0 && (last == 0 || t < last)) last = t;
  }
  if (last == 0) return length;
  std::uint64_t accepted = from.schedule->ForwardedTotal() + from.schedule->Held();
  std::uint64_t left = last > accepted ? last - accepted : 0;
  return left < static_cast<std::uint64_t>(length) ? static_cast<std::int32_t>(left) : length;
}

void Relay::ApplyConditions(Connection* c) {
  auto now = Clock::now();
  for (Direction* d : {&c->fromClient, &c->fromServer}) {
    const DirectionConditions& wanted = c->IsClient(*d) ? options_.conditions.toServer : options_.conditions.toClient;
    if (d->schedule == nullptr) {
      if (!wanted.Any()) continue;
      d->schedule = std::make_unique<ConditionSchedule>(wanted, nextSeed_++, now);
      // What already waits goes under the conditions from now on.
      std::int32_t waiting = Connection::Unsent(*d) - d->heldBack;
      if (waiting > 0) d->schedule->Accept(static_cast<std::size_t>(waiting), now);
    } else {
      d->schedule->Update(wanted, now);
      // A stall lifted may be met again at a new threshold, and said again then.
      if (d->schedule->Event() == ConditionEvent::None) d->conditionMet = false;
    }
  }
}

void Relay::ApplyConditions() {
  for (Connection* c = connections_; c != nullptr;) {
    Connection* next = c->Next;
    if (c->conditionEnd == Connection::ConditionEnd::None) {
      ApplyConditions(c);
      for (Direction* d : {&c->fromClient, &c->fromServer}) {
        if (!c->Closing && d->schedule != nullptr) ForwardHeld(c, *d);
      }
    }
    c = next;
  }
  FreeEnded();
}

void Relay::AfterConditionedSend(Connection* c, Direction& from, Clock::time_point now) {
  if (c->Closing || c->conditionEnd != Connection::ConditionEnd::None) return;
  ConditionEvent event = from.schedule->Event();
  if (event != ConditionEvent::None) {
    if (!from.conditionMet) ConditionMet(c, from, event);
    return;
  }
  if (std::optional<Clock::time_point> wake = from.schedule->NextWake(now)) ArmWake(c, from, *wake);
}

void Relay::ArmWake(Connection* c, Direction& from, Clock::time_point at) {
  if (from.wakeAt && *from.wakeAt <= at) return;  // an earlier look is due anyway
  from.wakeAt = at;
  std::int32_t number = c->Number;
  std::uint64_t serial = c->Serial;
  bool fromClient = c->IsClient(from);
  std::weak_ptr<bool> alive = alive_;
  loop_.ScheduleAt(at, [this, alive, number, serial, fromClient] {
    if (!alive.expired()) Woken(number, serial, fromClient);
  });
}

void Relay::Woken(std::int32_t number, std::uint64_t serial, bool fromClient) {
  Connection* c = Numbered(number, serial);
  if (c == nullptr) return;
  Direction& from = fromClient ? c->fromClient : c->fromServer;
  from.wakeAt.reset();
  ForwardHeld(c, from);
  FreeEnded();
}

void Relay::ConditionMet(Connection* c, Direction& from, ConditionEvent event) {
  from.conditionMet = true;
  const bool fromClient = c->IsClient(from);
  std::string text = ConditionEventText(event, from.schedule->ForwardedTotal(), fromClient ? Toward::Server : Toward::Client);
  Log.LogInform(c->Number, text.c_str());
  log::Direction direction = fromClient ? log::Direction::ClientToServer : log::Direction::ServerToClient;
  for (log::TrafficSink* sink : sinks_) sink->ConditionMet(c->Number, direction, text, Log.Now());
  switch (event) {
    case ConditionEvent::None:
    case ConditionEvent::Stall:
      // Nothing more goes that way; what comes waits, and the marks slow the sender down.
      return;
    case ConditionEvent::Cut:
      CutConnection(c);
      return;
    case ConditionEvent::Reset:
      c->conditionEnd = Connection::ConditionEnd::Reset;
      for (Direction* d : {&c->fromClient, &c->fromServer}) Discard(c, *d);
      // Looked at from the loop: the connection must outlive the send that met the threshold.
      {
        std::int32_t number = c->Number;
        std::uint64_t serial = c->Serial;
        std::weak_ptr<bool> alive = alive_;
        loop_.Schedule(0, [this, alive, number, serial] {
          if (!alive.expired()) ResetWhenSent(number, serial, kResetPolls);
        });
      }
      return;
  }
}

void Relay::Discard(Connection* c, Direction& d) {
  if (Connection::Unsent(d) > 0) CountBuffered(c, d, -(Connection::Unsent(d) - d.uncounted));
  d.buffer.Length = 0;
  d.sentAhead = 0;
  d.uncounted = 0;
  d.heldBack = 0;
  d.discarding = true;
  TakeBack(d.buffer);
}

void Relay::CutConnection(Connection* c) {
  c->conditionEnd = Connection::ConditionEnd::Cut;
  if (c->http != nullptr) {
    c->http->pending.clear();
    c->http->done = true;
  }
  // Both streams end in order now; what still waits or comes is dropped.
  for (Direction* d : {&c->fromClient, &c->fromServer}) {
    Discard(c, *d);
    if (!d->endPassedOn) {
      sockets_.ShutdownSend(c->Other(*d).socket);
      d->endPassedOn = true;
      log::Direction direction = c->IsClient(*d) ? log::Direction::ClientToServer : log::Direction::ServerToClient;
      for (log::TrafficSink* sink : sinks_) sink->StreamEnded(c->Number, direction, Log.Now());
    }
  }
  // The peers' own ends are read (and what comes before them dropped), so that closing sends no reset.
  for (Direction* d : {&c->fromClient, &c->fromServer}) {
    if (c->Closing || !d->held) continue;
    Resume(c, *d);
  }
  PassOnEnds(c);
  if (c->Closing) return;
  std::int32_t number = c->Number;
  std::uint64_t serial = c->Serial;
  std::weak_ptr<bool> alive = alive_;
  loop_.ScheduleAt(Clock::now() + kCutGrace, [this, alive, number, serial] {
    if (alive.expired()) return;
    if (Connection* late = Numbered(number, serial)) EndConnection(late, End::Orderly);
    FreeEnded();
  });
}

void Relay::ResetWhenSent(std::int32_t number, std::uint64_t serial, int triesLeft) {
  Connection* c = Numbered(number, serial);
  if (c == nullptr) return;
  // The reset must come after the bytes the condition let through: a reset drops what is still unsent.
  int error = 0;
  long unsent = 0;
  for (Direction* d : {&c->fromClient, &c->fromServer}) {
    long n = sockets_.Unsent(d->socket, error);
    if (n > 0) unsent += n;
  }
  if (unsent == 0 || triesLeft <= 0) {
    EndConnection(c, End::Reset);
    FreeEnded();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  loop_.Schedule(kResetPollMs, [this, alive, number, serial, triesLeft] {
    if (!alive.expired()) ResetWhenSent(number, serial, triesLeft - 1);
  });
}

}  // namespace tapline::engine
