// Socket-event dispatch and the connection lifecycle: accept, connect to the server (each of the
// remote's addresses in turn), the transport's notes.
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include "engine/relay.h"
#include "platform/error_text.h"

namespace tapline::engine {


// A direction's socket events go to the relay with the connection and the direction they belong to.
void Direction::OnConnected(platform::SocketId, int error) {
  relay->ConnectCompleted(connection, error);
  relay->EventDone();
}

void Direction::OnReadable(platform::SocketId) {
  relay->ReadFrom(connection, *this);
  relay->EventDone();
}

void Direction::OnWritable(platform::SocketId) {
  // Room on this side's socket: what the other direction holds for it goes out.
  relay->FlushFrom(connection, connection->Other(*this));
  relay->EventDone();
}

void Direction::OnEnded(platform::SocketId, int error) {
  relay->EndedEvent(connection, *this, error);
  relay->EventDone();
}

void Direction::OnNotes(platform::SocketId s) {
  relay->TransportNotes(connection, s);
  relay->EventDone();
}

void Direction::OnEstablished(platform::SocketId) {
  // A client's handshake is complete: only now is its server connection made.
  if (connection->IsClient(*this) && connection->server == ServerState::None) relay->OpenServerSide(connection);
  relay->EventDone();
}

void Relay::OnAcceptable(platform::SocketId) {
  AcceptClient();
  EventDone();
}

void Relay::TransportNotes(Connection* c, platform::SocketId s) {
  for (const platform::TransportNote& note : sockets_.TakeNotes(s)) {
    if (note.inform) {
      Log.LogInform(c->Number, note.text.c_str());
    } else {
      Log.LogMessage(c->Number, note.text.c_str());
    }
  }
}

void Relay::EndedEvent(Connection* c, Direction& from, int error) {
  if (c->Closing || from.ended) return;  // its end was met by a read already
  if (error == 0) {
    FinishStream(c, from);
    return;
  }
  const bool fromClient = c->IsClient(from);
  std::int32_t client = c->Number;
  std::string failure = sockets_.TransportFailure(from.socket);
  if (!failure.empty()) {
    // The transport's own handshake failed: its reason stands for the error.
    Log.LogInform(client, fromClient ? "TLS handshake with Client failed" : "TLS handshake with Server failed");
    LogInformLines(client, failure);
    // A client's handshake fails before its server connection is opened: the client is all there is.
    bool setup = fromClient ? c->server == ServerState::None : !c->ServerConnected();
    EndConnection(c, setup ? End::SetupFailed : fromClient ? End::ClientGone : End::ServerGone);
    return;
  }
  // A broken connection: what can still be read is read, then it ends at once.
  if (!Backlogged(from)) ReadFrom(c, from, ReadAll);
  if (c->Closing || from.ended) return;
  Log.LogInform(client, fromClient ? "Client disconnected" : "Server disconnected");
  EndConnection(c, fromClient ? End::ClientGone : End::ServerGone, error);
}

void Relay::LogInformLines(std::int32_t client, const std::string& text) {
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Log.LogInform(client, text.substr(at, end - at).c_str());
    at = end + 1;
  }
}

void Relay::GiveBackOnceShown(int triesLeft) {
  // The lines of those connections may still wait for the view, and they are freed only once shown;
  // handing back before that would keep the memory they leave behind. So wait for the queue to empty
  // (a paused one never does: two seconds at most).
  log::RequestProcessor* processor = Log.Processor();
  if (processor != nullptr && !processor->Empty() && triesLeft > 0) {
    std::weak_ptr<bool> alive = alive_;
    loop_.Schedule(100, [this, alive, triesLeft] {
      if (!alive.expired()) GiveBackOnceShown(triesLeft - 1);
    });
    return;
  }
  heap_.GiveBack();
}

void Relay::SetConnectionOptions(platform::SocketId s) {
  // Small blocks go on at once: the relay must not add the delay a peer that waits for an answer avoids.
  sockets_.SetNoDelay(s);
}

Connection* Relay::NewConnection(platform::SocketId client, const platform::Endpoint& peer) {
  void* block = heap_.AllocateOrDrain(sizeof(Connection));
  if (block == nullptr) return nullptr;
  // The transfer buffers stay empty until bytes wait in them.
  Connection* c = new (block) Connection{};
  c->fromClient.socket = client;
  c->ClientEndpoint = peer;
  c->TextMode = options_.hexOnly ? 0 : -1;
  for (Direction* d : {&c->fromClient, &c->fromServer}) {
    d->relay = this;
    d->connection = c;
  }
  c->Serial = nextSerial_++;
  c->Prev = nullptr;
  c->Next = connections_;
  if (connections_ != nullptr) connections_->Prev = c;
  connections_ = c;
  return c;
}

void Relay::AcceptClient() {
  platform::Endpoint peer;
  platform::SocketId s;
  int error = sockets_.Accept(listener_, s, &peer);
  if (error != 0) {
    if (error == EAGAIN) return;
    if (error == EMFILE || error == ENFILE) {
      // Out of descriptors: the socket layer looks again a little later, and accepting resumes once
      // descriptors are free. One report per shortage is enough.
      if (acceptExhausted_) return;
      acceptExhausted_ = true;
    }
    Log.LogInform("Could not accept connection from Client");
    Log.LogInform(platform::ErrorText(error).c_str());
    return;
  }
  acceptExhausted_ = false;
  std::int32_t client = NextNumber();
  std::string text = "Client connected; " + peer.ToString();
  Log.LogMessage(client, text.c_str());
  Connection* c = NewConnection(s, peer);
  if (c == nullptr) {
    Log.LogInform(client, "Out of memory");
    sockets_.Close(s);
    Log.LogMessage(client, "Disconnected from Client");
    return;
  }
  c->Number = client;
  numbered_[client] = c;
  ApplyConditions(c);
  // A client with a handshake of its own (TLS) gets its server connection only once that has completed,
  // so that one which fails or stalls costs no server connection.
  bool handshake = false;
  if (transports_ != nullptr) {
    if (std::unique_ptr<platform::Transport> t = transports_->ForClient()) {
      handshake = !t->Established();
      sockets_.SetTransport(s, std::move(t));
    }
  }
  sockets_.SetHandler(s, &c->fromClient);
  log::ConnectionOpened opened{client, peer, options_.remoteHost, remotePort_, Log.Now()};
  for (log::TrafficSink* sink : sinks_) sink->Opened(opened);
  SetConnectionOptions(s);
  Count(Counter::Connections, counts_.ConnectionCount, 1);
  if (counts_.ConnectionCount > peakSinceGiveBack_) peakSinceGiveBack_ = counts_.ConnectionCount;
  if (!handshake) OpenServerSide(c);
}

void Relay::OpenServerSide(Connection* c) {
  Log.LogMessage(c->Number, "Connecting to Server");
  if (!ConnectToServer(c)) EndConnection(c, End::SetupFailed);
}

bool Relay::ConnectToServer(Connection* c) {
  assert(c->fromServer.socket == platform::SocketId::None);
  std::int32_t client = c->Number;
  c->ServerEndpoint = remoteAddresses_[c->AddressIndex];
  c->ServerEndpoint.SetPort(remotePort_);
  platform::SocketId s;
  int error = sockets_.Open(c->ServerEndpoint.IsV6() ? AF_INET6 : AF_INET, s);
  if (error != 0) {
    Log.LogInform(client, platform::ErrorText(error).c_str());
    return false;
  }
  if (transports_ != nullptr) {
    if (std::unique_ptr<platform::Transport> t = transports_->ForServer(options_.remoteHost)) {
      sockets_.SetTransport(s, std::move(t));
    }
  }
  sockets_.SetHandler(s, &c->fromServer);
  error = sockets_.Connect(s, c->ServerEndpoint);
  if (error != 0) {
    Log.LogInform(client, platform::ErrorText(error).c_str());
    sockets_.Close(s);
    return false;
  }
  c->fromServer.socket = s;
  c->server = ServerState::Connecting;
  StartConnectTimeout(c);
  return true;
}

void Relay::StartConnectTimeout(Connection* c) {
  c->ConnectAttempt = ++connectAttempts_;
  if (options_.connectTimeout <= 0) return;  // the system's own timeout
  assert(options_.connectTimeout <= kConnectTimeoutLimit);
  connecting_[c->ConnectAttempt] = c;
  const std::uint64_t attempt = c->ConnectAttempt;
  std::weak_ptr<bool> alive = alive_;
  loop_.Schedule(options_.connectTimeout * 1000, [this, alive, attempt] {
    if (alive.expired()) return;
    // The connect may have completed, failed or been given up meanwhile: it is no longer listed then.
    auto it = connecting_.find(attempt);
    if (it == connecting_.end()) return;
    ConnectCompleted(it->second, ETIMEDOUT);  // closing the socket drops a completion that came too late
    FreeEnded();
  });
}

void Relay::ConnectCompleted(Connection* c, int error) {
  if (c->Closing || c->server != ServerState::Connecting) return;
  connecting_.erase(c->ConnectAttempt);
  std::int32_t client = c->Number;
  if (error != 0) {
    bool retry = error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT ||
                 error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
    if (retry && c->AddressIndex + 1 < remoteAddresses_.size()) {
      // The next of the remote's addresses; the client's bytes keep waiting.
      platform::Endpoint failed = c->ServerEndpoint;
      platform::Endpoint next = remoteAddresses_[c->AddressIndex + 1];
      next.SetPort(remotePort_);
      std::string text = "Could not connect to " + failed.ToString() + ", trying " + next.ToString();
      Log.LogInform(client, text.c_str());
      sockets_.Close(std::exchange(c->fromServer.socket, platform::SocketId::None));
      c->server = ServerState::None;
      ++c->AddressIndex;
      if (!ConnectToServer(c)) EndConnection(c, End::SetupFailed);
      return;
    }
    Log.LogInform(client, "Could not connect to Server");
    Log.LogInform(client, platform::ErrorText(error).c_str());
    for (log::TrafficSink* sink : sinks_) sink->ConnectFailed(client, c->ServerEndpoint, Log.Now());
    EndConnection(c, End::SetupFailed);
    return;
  }
  Log.LogMessage(client, "Connected to Server");
  c->server = ServerState::Connected;
  for (log::TrafficSink* sink : sinks_) sink->ServerConnected(client, c->ServerEndpoint, Log.Now());
  SetConnectionOptions(c->fromServer.socket);
  FlushFrom(c, c->fromClient);
}

}  // namespace tapline::engine
