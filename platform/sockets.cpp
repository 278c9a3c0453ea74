// Sockets over non-blocking POSIX sockets and level-triggered epoll. Readiness becomes a report at most
// once until the call that arms it again (Receive, Accept, a refused Send).
#include "platform/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket_state.h"

namespace tapline::platform {

namespace {

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// An endpoint as the system takes it from a socket of `family`: an IPv4 address on an IPv6 socket is
// written IPv4-mapped.
socklen_t ForSocket(int family, const Endpoint& e, ::sockaddr_storage& out) {
  std::memcpy(&out, e.Address, sizeof out);
  if (family == AF_INET6 && out.ss_family == AF_INET) {
    ::sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = reinterpret_cast<const ::sockaddr_in*>(&out)->sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xFF;
    mapped.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, e.V4Bytes(), 4);
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, &mapped, sizeof mapped);
    return sizeof mapped;
  }
  return e.Length;
}

Endpoint FromSystem(const ::sockaddr_storage& in, socklen_t length) {
  Endpoint e;
  std::size_t n = length < sizeof e.Address ? length : sizeof e.Address;
  std::memcpy(e.Address, &in, n);
  e.Length = static_cast<std::uint32_t>(n);
  // An IPv4 peer of a dual-stack listener arrives IPv4-mapped; it is an IPv4 peer.
  if (e.IsV4() && in.ss_family == AF_INET6) return Endpoint::V4(e.V4Bytes(), e.Port());
  return e;
}

int Descriptor(SocketId s) { return static_cast<int>(s); }

}  // namespace

Sockets::SocketState* Sockets::Find(SocketId s) {
  auto it = sockets_.find(Descriptor(s));
  return it == sockets_.end() ? nullptr : it->second.get();
}

void Sockets::Raise(SocketState& st, Event event, int error) {
  if (!st.Reporting()) return;
  if (st.collecting) {
    st.collected.push_back(Report{event, error});
    return;
  }
  int fd = st.fd;
  std::uint64_t serial = st.serial;
  std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive, fd, serial, event, error] {
    if (alive.expired()) return;
    SocketState* later = Find(SocketId{fd});
    if (later == nullptr || later->serial != serial) return;  // closed meanwhile: nothing more is said
    ++dispatching_;
    Deliver(*later, Report{event, error});
    if (--dispatching_ == 0) FreeRetired();
  });
}

void Sockets::Deliver(SocketState& st, const Report& report) {
  if (!st.Reporting()) return;
  SocketId s{st.fd};
  SocketHandler& h = *st.handler;
  switch (report.event) {
    case Event::Acceptable: h.OnAcceptable(s); break;
    case Event::Connected: h.OnConnected(s, report.error); break;
    case Event::Readable: h.OnReadable(s); break;
    case Event::Writable: h.OnWritable(s); break;
    case Event::Ended: h.OnEnded(s, report.error); break;
    case Event::Notes: h.OnNotes(s); break;
    case Event::Established: h.OnEstablished(s); break;
  }
}

void Sockets::UpdateInterest(SocketState& st) {
  using Phase = SocketState::Phase;
  std::uint32_t events = 0;
  if (st.handler != nullptr) {
    switch (st.phase) {
      case Phase::Fresh:
      case Phase::Closed:
        break;
      case Phase::Listening:
        if (st.readArmed || st.readLingers) events = EPOLLIN;
        break;
      case Phase::Connecting:
        events = EPOLLOUT;
        break;
      case Phase::Connected: {
        bool established = st.transport == nullptr || st.transport->Established();
        if ((st.readArmed || st.readLingers) && established) events |= EPOLLIN;
        events |= EPOLLRDHUP;  // the peer's end, and a reset, are always wanted
        unsigned needs = st.transport == nullptr ? 0 : st.transport->Needs();
        if (needs & NeedRead) events |= EPOLLIN;
        if (needs & NeedWrite) events |= EPOLLOUT;
        if (st.writeArmed) events |= EPOLLOUT;
        break;
      }
      case Phase::Ended:
        if (st.endError == 0 && st.transport != nullptr && st.transport->Established() &&
            (st.transport->Needs() & NeedWrite)) {
          events |= EPOLLOUT;
        }
        if (st.writeArmed) events |= EPOLLOUT;
        break;
    }
  }
  // Errors and hang-ups are reported whatever is asked for, so a socket with nothing left to report
  // leaves the loop entirely; otherwise a broken connection would keep the loop spinning.
  if (events == 0) {
    if (st.watched) {
      loop_.Unwatch(st.fd);
      st.watched = false;
      st.interest = 0;
    }
    return;
  }
  if (!st.watched) {
    SocketState* state = &st;  // stable: the loop forgets the descriptor before the state goes
    if (!loop_.Watch(st.fd, events, [this, state](std::uint32_t ready) { OnReady(*state, ready); })) {
      // epoll takes every socket; failing here means the descriptor is not one, which cannot happen.
      assert(false && "a socket could not be watched");
      return;
    }
    st.watched = true;
    st.interest = events;
  } else if (events != st.interest) {
    int err = loop_.Rewatch(st.fd, events);
    assert(err == 0);
    (void)err;
    st.interest = events;
  }
}

void Sockets::OnReady(SocketState& st, std::uint32_t events) {
  using Phase = SocketState::Phase;
  ++dispatching_;
  st.collecting = true;
  switch (st.phase) {
    case Phase::Fresh:
    case Phase::Closed:
      break;
    case Phase::Listening:
      if (events & EPOLLIN) {
        if (st.readArmed) {
          st.readArmed = false;
          st.readLingers = true;
          Raise(st, Event::Acceptable);
        } else {
          st.readLingers = false;
        }
      }
      break;
    case Phase::Connecting:
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        // A socket with an error always reports EPOLLERR: without it the connect has succeeded.
        int err = (events & EPOLLERR) ? SocketError(st.fd) : 0;
        if (err == 0) {
          st.phase = Phase::Connected;
          Raise(st, Event::Connected, 0);
          LimitHandshake(st);
          // The socket can take bytes now; a transport with a handshake says so once it has completed.
          st.writeArmed = true;
          OnConnectedReady(st, EPOLLOUT);
        } else {
          st.phase = Phase::Ended;  // a failed connect reports nothing more
          Raise(st, Event::Connected, err);
        }
      }
      break;
    case Phase::Connected:
    case Phase::Ended:
      OnConnectedReady(st, events);
      break;
  }
  UpdateInterest(st);
  st.collecting = false;
  std::vector<Report> reports = std::exchange(st.collected, {});
  // The owner may close the socket in any of them: what follows is then never said.
  for (const Report& report : reports) Deliver(st, report);
  if (--dispatching_ == 0) FreeRetired();
}

void Sockets::OnConnectedReady(SocketState& st, std::uint32_t events) {
  bool broken = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  bool readable = (events & EPOLLIN) != 0;
  if (st.phase == SocketState::Phase::Ended) {
    // The peer's end does not end ours: the tail of a record the socket refused still has to go out.
    if ((events & EPOLLOUT) && st.transport && (st.transport->Needs() & NeedWrite)) {
      st.transport->Progress(st.fd, false, true);
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && st.writeArmed) {
      st.writeArmed = false;
      Raise(st, Event::Writable);
    }
    return;
  }
  Transport& transport = *st.transport;
  bool wasEstablished = transport.Established();
  int failure = transport.Progress(st.fd, readable || broken, (events & EPOLLOUT) != 0);
  RaiseNotes(st);
  if (failure != 0) {
    RaiseEnded(st, failure);
    return;
  }
  if (!transport.Established()) return;  // the handshake goes on; Needs() says what it waits for
  if (!wasEstablished) {
    Raise(st, Event::Established);
    // Bytes may have come with the handshake's last flight, and the user may have tried to send.
    readable = readable || transport.Holds();
    if (st.writeArmed) events |= EPOLLOUT;
  }
  if (readable && !st.readArmed) st.readLingers = false;
  if (readable && st.readArmed) {
    // Readable without a hang-up means data; with one, it may be only the end, which is OnEnded's.
    long waiting = 1;
    int err = 0;
    if (broken) waiting = transport.Available(st.fd, err);
    if (waiting > 0) {
      st.readArmed = false;
      st.readLingers = true;
      Raise(st, Event::Readable);
    }
  }
  bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
  // Only a socket that reports EPOLLERR has an error to read; a hang-up alone is an orderly end.
  int endError = broken && (events & EPOLLERR) ? SocketError(st.fd) : 0;
  // A reset goes before the room to write: the owner learns of it as a reset, not from a failed Send.
  bool endFirst = broken && endError != 0;
  if (endFirst) RaiseEnded(st, endError);
  if (writable && st.writeArmed) {
    st.writeArmed = false;
    Raise(st, Event::Writable);
  }
  if (broken && !endFirst) RaiseEnded(st, 0);
}

void Sockets::RaiseEnded(SocketState& st, int error) {
  st.phase = SocketState::Phase::Ended;
  st.endError = error;
  Raise(st, Event::Ended, error);
}

void Sockets::RaiseNotes(SocketState& st) {
  std::vector<TransportNote> notes = st.transport->TakeNotes();
  if (notes.empty()) return;
  bool raised = !st.notes.empty();
  for (auto& note : notes) st.notes.push_back(std::move(note));
  if (!raised) Raise(st, Event::Notes);
}

Sockets::Sockets(EventLoop& loop) : loop_(loop), resolver_(SystemResolver) {
  lookups_ = std::make_shared<LookupBoard>();
}

Sockets::~Sockets() {
  std::vector<int> open;
  for (auto& [fd, st] : sockets_) open.push_back(fd);
  for (int fd : open) Close(SocketId{fd});
  std::vector<int> lingering;
  for (auto& [fd, l] : lingering_) lingering.push_back(fd);
  for (int fd : lingering) EndLinger(fd);
  {
    std::lock_guard<std::mutex> lock(lookups_->mutex);
    lookups_->closed = true;
    lookups_->done.clear();
  }
  if (lookups_->wakeFd >= 0) {
    loop_.Unwatch(lookups_->wakeFd);
    // The helper threads may still write to the descriptor, so it stays open with the board until they
    // are done; the board closes it when the last of them lets go.
  }
  pending_.clear();
}

int Sockets::Adopt(int fd, int family, SocketId& s) {
  auto st = std::make_unique<SocketState>();
  st->fd = fd;
  st->family = family;
  st->serial = nextSocketSerial_++;
  sockets_[fd] = std::move(st);
  s = SocketId{fd};
  return 0;
}

int Sockets::Open(int family, SocketId& s) {
  s = SocketId::None;
  if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  return Adopt(fd, family, s);
}

int Sockets::SetV6Only(SocketId s, bool on) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  int flag = on ? 1 : 0;
  return ::setsockopt(st->fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) == 0 ? 0 : errno;
}

int Sockets::SetNoDelay(SocketId s) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  int flag = 1;
  return ::setsockopt(st->fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0 ? 0 : errno;
}

int Sockets::Bind(SocketId s, const Endpoint& address) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  if (address.Empty()) return EFAULT;
  // A port whose old connections linger in TIME_WAIT can be listened on again at once; two listeners
  // still never share a port.
  int one = 1;
  if (::setsockopt(st->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  ::sockaddr_storage in;
  socklen_t length = ForSocket(st->family, address, in);
  if (::bind(st->fd, reinterpret_cast<::sockaddr*>(&in), length) != 0) return errno;
  return 0;
}

int Sockets::Listen(SocketId s, int backlog) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  if (::listen(st->fd, backlog) != 0) return errno;
  st->phase = SocketState::Phase::Listening;
  UpdateInterest(*st);
  return 0;
}

int Sockets::LocalAddress(SocketId s, Endpoint& address) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  ::sockaddr_storage in{};
  socklen_t len = sizeof in;
  if (::getsockname(st->fd, reinterpret_cast<::sockaddr*>(&in), &len) != 0) return errno;
  address = FromSystem(in, len);
  return 0;
}

int Sockets::Accept(SocketId listener, SocketId& s, Endpoint* peer) {
  s = SocketId::None;
  SocketState* st = Find(listener);
  if (st == nullptr) return ENOTSOCK;
  ::sockaddr_storage in{};
  socklen_t len = sizeof in;
  int fd = ::accept4(st->fd, reinterpret_cast<::sockaddr*>(&in), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (err == EMFILE || err == ENFILE) {
    // The connection still waits, so readiness would report it again at once, for ever. Look again a
    // little later instead, when descriptors may have been freed.
    st->readArmed = false;
    st->readLingers = false;
    UpdateInterest(*st);
    int listenFd = st->fd;
    std::uint64_t serial = st->serial;
    // No shared state is touched while the process has no descriptor left (the sanitizers' own checks
    // cannot read what they need then); the loop, which runs this, goes with the layer.
    loop_.Schedule(100, [this, listenFd, serial] {
      SocketState* later = Find(SocketId{listenFd});
      if (later == nullptr || later->serial != serial) return;
      later->readArmed = true;
      UpdateInterest(*later);
    });
    return err;
  }
  // Every Accept arms OnAcceptable again.
  st->readArmed = true;
  UpdateInterest(*st);
  if (fd < 0) return err;
  int family = st->family;  // an accepted socket is of its listener's family
  Adopt(fd, family, s);
  SocketState& accepted = *sockets_[fd];
  accepted.phase = SocketState::Phase::Connected;
  accepted.transport = &SharedTcpTransport();
  if (peer != nullptr) *peer = FromSystem(in, len);
  return 0;
}

int Sockets::Connect(SocketId s, const Endpoint& address) {
  using Phase = SocketState::Phase;
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  if (address.Empty()) return EFAULT;
  ::sockaddr_storage in;
  socklen_t length = ForSocket(st->family, address, in);
  int r = ::connect(st->fd, reinterpret_cast<::sockaddr*>(&in), length);
  int err = r == 0 ? 0 : errno;
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case EISCONN:
    case EALREADY:
    case EFAULT:
    case EAFNOSUPPORT:
    case EINVAL:
      return err;
    default:
      break;
  }
  if (!st->transport) st->transport = &SharedTcpTransport();
  // Every outcome comes through OnConnected, even one the call already knows.
  if (err == 0) {
    st->phase = Phase::Connected;
    Raise(*st, Event::Connected, 0);
    LimitHandshake(*st);
    st->writeArmed = true;
    OnConnectedReady(*st, EPOLLOUT);
  } else if (err == EINPROGRESS) {
    st->phase = Phase::Connecting;
  } else {
    st->phase = Phase::Ended;
    Raise(*st, Event::Connected, err);
  }
  UpdateInterest(*st);
  return 0;
}

void Sockets::SetHandler(SocketId s, SocketHandler* handler) {
  SocketState* st = Find(s);
  assert(st != nullptr);
  if (st == nullptr) return;
  st->handler = handler;
  // A fresh owner may be told what is pending again.
  st->readArmed = true;
  UpdateInterest(*st);
}

int Sockets::SetTransport(SocketId s, std::unique_ptr<Transport> transport) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  if (!transport) return EINVAL;
  st->own = std::move(transport);
  st->transport = st->own.get();
  if (st->phase == SocketState::Phase::Connected) LimitHandshake(*st);  // an accepted socket's
  UpdateInterest(*st);
  return 0;
}

std::vector<TransportNote> Sockets::TakeNotes(SocketId s) {
  SocketState* st = Find(s);
  if (st == nullptr) return {};
  return std::exchange(st->notes, {});
}

std::string Sockets::TransportFailure(SocketId s) {
  SocketState* st = Find(s);
  // An established stream that fails is a read or send failure with its error, not a handshake's.
  if (st == nullptr || !st->transport || st->transport->Established()) return std::string();
  if (st->handshakeExpired) {
    int ms = handshakeLimitMs_;
    if (ms % 1000 != 0) return "Handshake not completed within " + std::to_string(ms) + " milliseconds";
    return "Handshake not completed within " + std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  }
  return st->transport->FailureText();
}

std::string Sockets::StreamFailure(SocketId s) {
  SocketState* st = Find(s);
  if (st == nullptr || !st->transport || !st->transport->Established()) return std::string();
  return st->transport->FailureText();
}

// A handshake can fail inside a send or a receive as well as on readiness; it is reported the same way
// whichever met it, through OnEnded with its error, and the call only says "not now".
bool Sockets::HandshakeFailed(SocketState& st, int error) {
  if (error == EAGAIN || error == EWOULDBLOCK || st.transport->Established() || st.transport->FailureText().empty()) {
    return false;
  }
  if (st.phase != SocketState::Phase::Ended) {
    RaiseNotes(st);
    RaiseEnded(st, error);
    UpdateInterest(st);
  }
  return true;
}

// A handshake that does not complete ends: a peer that stops in the middle of one would otherwise keep
// the socket, and all its owner holds for it, for as long as it stays connected.
void Sockets::LimitHandshake(SocketState& st) {
  if (!st.transport || st.transport->Established() || handshakeLimitMs_ <= 0) return;
  int fd = st.fd;
  std::uint64_t serial = st.serial;
  std::weak_ptr<bool> alive = alive_;
  loop_.Schedule(handshakeLimitMs_, [this, alive, fd, serial] {
    if (alive.expired()) return;
    SocketState* later = Find(SocketId{fd});
    if (later == nullptr || later->serial != serial || later->phase == SocketState::Phase::Ended ||
        !later->transport || later->transport->Established()) {
      return;
    }
    later->handshakeExpired = true;
    RaiseEnded(*later, ETIMEDOUT);
    UpdateInterest(*later);
  });
}

Sockets::SocketState* Sockets::Stream(SocketId s, int& error) {
  SocketState* st = Find(s);
  error = st == nullptr ? ENOTSOCK : st->transport == nullptr ? ENOTCONN : 0;
  return error == 0 ? st : nullptr;
}

long Sockets::Receive(SocketId s, char* buffer, std::size_t length, int& error) {
  SocketState* st = Stream(s, error);
  if (st == nullptr) return -1;
  bool ended = st->phase == SocketState::Phase::Ended;
  int err = 0;
  bool wasEstablished = st->transport->Established();
  long n = st->transport->Read(st->fd, buffer, length, false, err);
  if (!st->readArmed) {
    st->readArmed = true;  // the next data (or what is left) is reported again
    // Bytes the transport already holds are announced by no readiness: report them now (also after a
    // read that found its block exactly full and took nothing).
    bool tookNothing = n < 0 && (err == EAGAIN || err == EWOULDBLOCK);
    if ((n > 0 || tookNothing) && st->transport->Holds() && !ended) {
      st->readArmed = false;
      st->readLingers = false;
      Raise(*st, Event::Readable);
    }
    UpdateInterest(*st);
  } else if (st->transport->Needs() & NeedWrite) {
    UpdateInterest(*st);  // the read made the transport answer something the socket did not take yet
  }
  RaiseNotes(*st);
  if (!wasEstablished && st->transport->Established()) Raise(*st, Event::Established);
  if (n < 0 && HandshakeFailed(*st, err)) {
    error = EAGAIN;
    return -1;
  }
  bool resetReported = ended && st->endError != 0;
  if (n < 0) {
    // After a reset has been reported through OnEnded, that report has said it all.
    error = resetReported && (err == ECONNRESET || err == EPIPE) ? EAGAIN : err;
    return -1;
  }
  if (n == 0 && length > 0 && resetReported) {
    error = EAGAIN;
    return -1;
  }
  return n;
}

long Sockets::Send(SocketId s, const char* data, std::size_t length, int& error) {
  SocketState* st = Stream(s, error);
  if (st == nullptr) return -1;
  int err = 0;
  bool wasEstablished = st->transport->Established();
  long n = st->transport->Write(st->fd, data, length, err);
  if (!wasEstablished && st->transport->Established()) {
    RaiseNotes(*st);
    Raise(*st, Event::Established);
  }
  if (n < 0 && HandshakeFailed(*st, err)) {
    error = EAGAIN;
    return -1;
  }
  if (n < 0) {
    // A reset already reported through OnEnded is answered there, as for Receive: the sender waits for it.
    bool reported = st->phase == SocketState::Phase::Ended && st->endError != 0 && (err == ECONNRESET || err == EPIPE);
    if (err == EAGAIN || err == EWOULDBLOCK || reported) {
      if (!st->writeArmed && !reported) {
        st->writeArmed = true;
        UpdateInterest(*st);
      }
      error = EAGAIN;
      return -1;
    }
    error = err;
    return -1;
  }
  // Part of what was taken may wait inside the transport (the tail of a record): the socket's room
  // has to be watched for it even when the owner has nothing more to send.
  if (st->transport->Needs() & NeedWrite) UpdateInterest(*st);
  return n;
}

long Sockets::Available(SocketId s, int& error) {
  SocketState* st = Find(s);
  if (st == nullptr) {
    error = ENOTSOCK;
    return -1;
  }
  return st->transport ? st->transport->Available(st->fd, error) : 0;
}

int Sockets::ShutdownSend(SocketId s) {
  SocketState* st = Find(s);
  if (st == nullptr) return ENOTSOCK;
  if (st->transport) {
    int err = st->transport->ShutdownSend(st->fd);
    UpdateInterest(*st);  // an end record may wait for room
    return err;
  }
  return ::shutdown(st->fd, SHUT_WR) == 0 ? 0 : errno;
}

void Sockets::Close(SocketId s) {
  auto it = sockets_.find(Descriptor(s));
  if (it == sockets_.end()) return;
  std::unique_ptr<SocketState> st = std::move(it->second);
  sockets_.erase(it);
  int fd = st->fd;
  bool watched = st->watched;
  st->phase = SocketState::Phase::Closed;
  std::unique_ptr<Transport> transport = std::move(st->own);  // plain TCP has nothing to send
  Retire(std::move(st));
  if (transport && LingerToSend(fd, std::move(transport))) return;
  if (watched) loop_.Forget(fd);  // closing the descriptor removes it from epoll
  ::close(fd);
}

void Sockets::Abort(SocketId s) {
  auto it = sockets_.find(Descriptor(s));
  if (it == sockets_.end()) return;
  std::unique_ptr<SocketState> st = std::move(it->second);
  sockets_.erase(it);
  int fd = st->fd;
  st->phase = SocketState::Phase::Closed;
  if (st->watched) loop_.Forget(fd);
  Retire(std::move(st));
  // A zero linger time makes close send a reset instead of an orderly end.
  linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

long Sockets::Unsent(SocketId s, int& error) {
  SocketState* st = Find(s);
  if (st == nullptr) {
    error = ENOTSOCK;
    return -1;
  }
  int queued = 0;
  if (::ioctl(st->fd, SIOCOUTQ, &queued) != 0) {
    error = errno;
    return -1;
  }
  bool tail = st->transport != nullptr && (st->transport->Needs() & NeedWrite) != 0;
  return queued + (tail ? 1 : 0);
}

void Sockets::Retire(std::unique_ptr<SocketState> st) {
  // While reports are being handed out, the dispatch may still look at the state to see it closed.
  if (dispatching_ > 0) retired_.push_back(std::move(st));
}

void Sockets::FreeRetired() { retired_.clear(); }

// A closed socket whose transport still holds bytes it has taken (the tail of a record, an end record)
// is kept open, out of its owner's sight, until the socket has taken them, as the system does with what
// waits in a closed TCP socket's buffer. The descriptor stays open meanwhile, so its number is not reused.
bool Sockets::LingerToSend(int fd, std::unique_ptr<Transport> transport) {
  if (!transport->Established() || transport->Progress(fd, false, true) != 0 ||
      (transport->Needs() & NeedWrite) == 0) {
    return false;
  }
  std::uint64_t serial = nextSocketSerial_++;
  lingering_[fd] = Lingering{std::move(transport), serial};
  // The socket was watched for its owner; it is watched for the tail now (Watch replaces the handler).
  bool watching = loop_.Watch(fd, EPOLLOUT, [this, fd](std::uint32_t events) {
    auto it = lingering_.find(fd);
    if (it == lingering_.end()) return;
    Transport& t = *it->second.transport;
    bool failed = t.Progress(fd, false, true) != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (failed || (t.Needs() & NeedWrite) == 0) EndLinger(fd);
  });
  if (!watching) {
    lingering_.erase(fd);
    return false;
  }
  std::weak_ptr<bool> alive = alive_;
  loop_.Schedule(kLingerMs, [this, alive, fd, serial] {
    if (alive.expired()) return;
    auto it = lingering_.find(fd);
    if (it != lingering_.end() && it->second.serial == serial) EndLinger(fd);
  });
  return true;
}

void Sockets::EndLinger(int fd) {
  loop_.Unwatch(fd);
  lingering_.erase(fd);
  ::close(fd);
}

}  // namespace tapline::platform
