// The socket layer's record of one socket and of the lookups in flight.
// Not for use outside platform/. Main thread only, but for LookupBoard, which lookup threads share.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sockets.h"

namespace tapline::platform {

struct Sockets::SocketState {
  // Where the socket stands. Ended: its end (or its failed connect) has been reported, so nothing is
  // reported any more but the room to write for what is still to be sent. Closed: its owner closed it.
  enum class Phase { Fresh, Listening, Connecting, Connected, Ended, Closed };
  int fd = -1;
  int family = 0;            // the address family the socket was made with
  std::uint64_t serial = 0;  // tells a socket from a later one that got the same descriptor
  Phase phase = Phase::Fresh;
  SocketHandler* handler = nullptr;  // null: nothing is reported
  bool readArmed = true;  // OnReadable / OnAcceptable may be reported; armed again by Receive / Accept
  // While an OnReadable / OnAcceptable waits for its Receive / Accept, readiness stays watched: the call
  // usually comes before the next poll, and not touching epoll saves two system calls a read. Readiness
  // that does come back meanwhile clears this, and only then is it unwatched.
  bool readLingers = false;
  bool writeArmed = false;        // OnWritable is due when the socket can take more
  int endError = 0;               // the error OnEnded carried
  bool watched = false;
  bool handshakeExpired = false;  // the handshake did not complete within the limit
  std::uint32_t interest = 0;     // epoll events now watched
  // Reports made while the loop dispatches this socket's readiness, handed out once its state is settled.
  bool collecting = false;
  std::vector<Report> collected;
  // Once connected or accepted: the shared plain TCP transport, or `own`.
  Transport* transport = nullptr;
  std::unique_ptr<Transport> own;  // a transport with a state of its own (TLS)
  std::vector<TransportNote> notes;  // waiting for TakeNotes

  bool Reporting() const { return handler != nullptr && phase != Phase::Closed; }
};

// Lookups in flight. The helper threads write results here; the main thread takes them, so a cancelled
// lookup's result is simply never taken.
struct Sockets::LookupBoard {
  struct Result {
    LookupId id;
    int error;
    std::vector<Endpoint> addresses;
  };
  std::mutex mutex;
  int wakeFd = -1;      // eventfd the loop watches; signalled when a result is posted
  bool closed = false;  // the socket layer is gone: results are dropped
  std::vector<Result> done;

  ~LookupBoard() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

}  // namespace tapline::platform
