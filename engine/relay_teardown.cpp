// The one way a connection ends, whatever ended it: its sockets closed, its lines logged and the counters
// changed in the order each way of ending has, the sinks told, the connection unlisted; its memory is
// freed once the event that ended it is over, so no caller touches freed memory.
#include <cassert>
#include <utility>

#include "engine/relay.h"
#include "platform/error_text.h"

namespace tapline::engine {

void Relay::EndConnection(Connection* c, End how, int error) {
  if (c->Closing) return;
  c->Closing = true;
  std::int32_t client = c->Number;
  Direction& up = c->fromClient;    // waiting for the server
  Direction& down = c->fromServer;  // waiting for the client
  const bool quiet = how == End::Abandoned;
  auto say = [&](const char* line) {
    if (!quiet) Log.LogMessage(client, line);
  };
  auto sayError = [&] {
    if (error != 0) Log.LogInform(client, platform::ErrorText(error).c_str());
  };
  // What waits in a buffer stops counting as buffered; bytes whose handling ran out of memory never did.
  auto uncount = [&](Direction& from) {
    if (Connection::Unsent(from) > 0) CountBuffered(c, from, -(Connection::Unsent(from) - from.uncounted));
  };
  // What waits for the side that is still there gets one last try.
  auto sendRest = [&](Direction& from) {
    int sendError = 0;
    int sent = SendWaiting(sockets_, from.buffer, c->Other(from).socket, sendError, INT32_MAX, from.sentAhead);
    if (sent > 0) CountTotal(c, from, sent);
  };
  auto close = [&](Direction& d) { sockets_.Close(std::exchange(d.socket, platform::SocketId::None)); };

  switch (how) {
    case End::Orderly:
      close(down);
      say("Disconnected from Server");
      close(up);
      say("Disconnected from Client");
      break;
    case End::ServerGone:
      uncount(up);
      ReleaseBuffer(heap_, up.buffer);
      close(down);
      sayError();
      if (Connection::Unsent(down) > 0) {
        sendRest(down);
        uncount(down);
      }
      close(up);
      say("Disconnected from Client");
      break;
    case End::ClientGone:
      sayError();
      close(up);
      if (c->ServerConnected()) {
        uncount(down);
        sendRest(up);
        uncount(up);
        say("Disconnected from Server");
      } else {
        uncount(up);
      }
      close(down);
      break;
    case End::SetupFailed:
      close(down);
      uncount(up);
      close(up);
      say("Disconnected from Client");
      break;
    case End::Stopped:
      // The run's counters are set to zero as a whole afterwards.
      close(up);
      say("Disconnected from Client");
      close(down);
      if (c->ServerConnected()) say("Disconnected from Server");
      break;
    case End::Abandoned:
      close(up);
      close(down);
      break;
    case End::Reset:
      sockets_.Abort(std::exchange(down.socket, platform::SocketId::None));
      say("Disconnected from Server");
      sockets_.Abort(std::exchange(up.socket, platform::SocketId::None));
      say("Disconnected from Client");
      break;
  }
  ReleaseBuffer(heap_, up.buffer);
  ReleaseBuffer(heap_, down.buffer);
  for (Direction* d : {&up, &down}) {
    if (d->held) {
      assert(heldCount_ > 0);
      --heldCount_;
    }
  }
  connecting_.erase(c->ConnectAttempt);
  numbered_.erase(client);
  if (!quiet) {
    for (log::TrafficSink* sink : sinks_) sink->Closed(client, how == End::Orderly, Log.Now());
  }

  if (c->Next != nullptr) c->Next->Prev = c->Prev;
  if (c->Prev != nullptr) {
    c->Prev->Next = c->Next;
  } else {
    connections_ = c->Next;
  }
  ended_.push_back(c);
  if (how == End::Stopped || how == End::Abandoned) return;
  Count(Counter::Connections, counts_.ConnectionCount, -1);
  // The last of many connections is gone: what they held goes back to the system, not just to malloc.
  // Not after every short-lived one: that would cost the churn of single connections dearly.
  if (counts_.ConnectionCount == 0 && peakSinceGiveBack_ >= 64) {
    peakSinceGiveBack_ = 0;
    GiveBackOnceShown(20);
  }
}

void Relay::FreeEnded() {
  for (Connection* c : ended_) {
    c->~Connection();
    heap_.Free(c);
  }
  ended_.clear();
}

}  // namespace tapline::engine
