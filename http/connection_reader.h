// The two readers of one connection, paired: each request head tells the answer reader how its answer is
// framed, and each final answer tells the request reader whether an upgrade or tunnel began. Any thread,
// one at a time per object (the relay's main thread).
#pragma once

#include <cstddef>
#include <vector>

#include "http/request_reader.h"
#include "http/response_reader.h"

namespace tapline::http {

class ConnectionReader {
 public:
  // Heads keep only the fields that frame their message (when nobody reads the others).
  void KeepOnlyFraming(bool only) {
    requests_.KeepOnlyFraming(only);
    responses_.KeepOnlyFraming(only);
  }

  // Client-to-server bytes, in order, before they are forwarded.
  void FromClient(const char* data, std::size_t n, std::vector<RequestEvent>& events);

  // Server-to-client bytes. An answer may end the following of the requests: that lands in `requestEvents`.
  void FromServer(const char* data, std::size_t n, std::vector<ResponseEvent>& events,
                  std::vector<RequestEvent>& requestEvents);

  // The server's end of its stream.
  void ServerEnded(std::vector<ResponseEvent>& events) { responses_.Finish(events); }

  const RequestReader& Requests() const { return requests_; }
  const ResponseReader& Responses() const { return responses_; }

 private:
  RequestReader requests_;
  ResponseReader responses_;
};

}  // namespace tapline::http
