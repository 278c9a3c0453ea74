// Host lookups: the system resolver runs on a helper thread; the main thread hands the result to the
// lookup's callback, unless the lookup was cancelled meanwhile.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/socket_state.h"

namespace tapline::platform {

// Answers getaddrinfo's EAI_* value unchanged when it fails; otherwise appends each IPv4 or IPv6
// address once, with port 0, and answers EAI_NODATA when no answer was of either family.
int SystemResolver(const std::string& name, std::vector<Endpoint>& addresses) {
  // Both families, in the system's order, and only those this machine has addresses of.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps getaddrinfo from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (r != 0) return r;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    if (ai->ai_family == AF_INET) {
      e = Endpoint::V4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<::sockaddr_in*>(ai->ai_addr)->sin_addr), 0);
    } else if (ai->ai_family == AF_INET6) {
      auto* a6 = reinterpret_cast<::sockaddr_in6*>(ai->ai_addr);
      e = Endpoint::V6(a6->sin6_addr.s6_addr, 0, a6->sin6_scope_id);
    } else {
      continue;
    }
    // An address can still come back twice (SameAs decides), and only its first place is kept, so
    // the order to try stays the system's.
    bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const Endpoint& a) { return a.SameAs(e); });
    if (!seen) addresses.push_back(e);
  }
  ::freeaddrinfo(result);
  return addresses.empty() ? EAI_NODATA : 0;
}

int LocalHostName(std::string& name) {
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer) != 0) return errno;
  // gethostname need not end a truncated name with a terminator, so the last byte is forced to
  // one.
  buffer[sizeof buffer - 1] = '\0';
  name = buffer;
  return 0;
}

int Sockets::Resolve(const std::string& name, LookupDone done, LookupId& id) {
  id = 0;
  // The wake descriptor is made on the first lookup and kept; the loop calls TakeLookupResults
  // whenever a helper thread has counted it up.
  if (lookups_->wakeFd < 0) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return errno;
    if (!loop_.Watch(fd, EPOLLIN, [this](std::uint32_t) { TakeLookupResults(); })) {
      int err = errno;
      ::close(fd);
      return err;
    }
    lookups_->wakeFd = fd;
  }
  LookupId lookup = nextLookup_++;
  // The thread gets its own references to the board and the resolver and never touches the
  // Sockets, so it can finish after this layer has gone; a closed board makes it drop its result.
  std::shared_ptr<LookupBoard> board = lookups_;
  Resolver resolver = resolver_;
  try {
    std::thread([board, resolver, name, lookup] {
      std::vector<Endpoint> addresses;
      int error = resolver(name, addresses);
      std::lock_guard<std::mutex> lock(board->mutex);
      if (board->closed) return;
      board->done.push_back(LookupBoard::Result{lookup, error, std::move(addresses)});
      std::uint64_t one = 1;
      ssize_t w = ::write(board->wakeFd, &one, sizeof one);
      (void)w;  // a full counter is still readable, which is all the loop needs
    }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot start leaves id at 0 and registers nothing; a system_error without a
    // code is answered as EAGAIN.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  // Registering after the start is enough: results are only taken on the main thread, on a later
  // turn of the loop.
  pending_[lookup] = std::move(done);
  id = lookup;
  return 0;
}

void Sockets::TakeLookupResults() {
  std::vector<LookupBoard::Result> done;
  {
    std::lock_guard<std::mutex> lock(lookups_->mutex);
    // Swapping under the lock takes every finished result at once; reading the eventfd resets its
    // counter, so one wake serves however many results were written.
    done.swap(lookups_->done);
    std::uint64_t value;
    ssize_t r = ::read(lookups_->wakeFd, &value, sizeof value);
    (void)r;
  }
  for (LookupBoard::Result& result : done) {
    auto it = pending_.find(result.id);
    if (it == pending_.end()) continue;  // cancelled: its result is never delivered
    // The entry is removed before its callback runs, so a callback that cancels or starts lookups
    // finds pending_ consistent.
    LookupDone call = std::move(it->second);
    pending_.erase(it);
    if (result.error != 0) result.addresses.clear();
    call(result.error, std::move(result.addresses));
  }
}

// The helper thread is not stopped: its result still arrives and is dropped in TakeLookupResults.
// An unknown id changes nothing.
void Sockets::CancelLookup(LookupId id) { pending_.erase(id); }

}  // namespace tapline::platform
