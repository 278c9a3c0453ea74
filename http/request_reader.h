// Follows the client-to-server bytes of one connection as HTTP/1.x requests, across reads and pipelined
// requests, and says where the Host line to rewrite stands and which bytes may be forwarded yet. Any
// thread, one at a time per object (the relay's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/body_framing.h"
#include "http/header_fields.h"
#include "http/line_collector.h"
#include "http/stream_events.h"

namespace tapline::http {

// Whether the request's Host line is to be replaced; the rules the relay has always applied: the last line
// that begins "Host: " in the request's head, unless the head has a Proxy-Connection line or that line
// does not end in CR LF.
enum class HostDecision : std::uint8_t {
  Rewrite,
  NoHostLine,
  ProxyRequest,
  NotCrLf,
  TooLong,  // from the first Host line to the head's end is more than the relay may hold back: skipped
};

struct RequestHead {
  std::uint64_t message = 0;    // the request's number on the connection, 0 for the first
  std::uint64_t offset = 0;     // its request line's first byte
  std::uint64_t headerEnd = 0;  // just past the empty line that ends its head (where the body starts)
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;  // values longer than a line's bound are cut there
  std::uint64_t hostAt = 0;     // the last Host line, its ending included; hostLength 0 when none
  std::uint64_t hostLength = 0;
  HostDecision host = HostDecision::NoHostLine;
  Framing framing = Framing::None;
  std::uint64_t contentLength = 0;
  bool operator==(const RequestHead&) const = default;
};

using RequestEvent = std::variant<RequestHead, BodyPiece, MessageEnd, Passthrough>;

// What the answer reader must know of a request: the kinds whose answers are framed differently.
enum class RequestKind : std::uint8_t { Other, Head, Connect };

class RequestReader {
 public:
  // Keep only the fields that frame a message in the heads reported (nobody reads the others): a message
  // then costs no copy of every field.
  void KeepOnlyFraming(bool only) { onlyFraming_ = only; }

  enum class State : std::uint8_t {
    RequestLine,     // before a request, or inside its request line
    Headers,         // inside its head
    Body,            // inside its body
    AwaitingAnswer,  // after an Upgrade or CONNECT request: what follows is kept until the answer is known
    Passthrough,     // no longer followed
  };

  // The relay holds back at most this much: from the first Host line of a head to the head's end.
  static constexpr std::uint64_t kMaxHeld = 8 * 1024;
  // Most a head may take, all lines together, and most kept while an answer is awaited.
  static constexpr std::uint64_t kHeadLimit = 64 * 1024;
  static constexpr std::uint64_t kAwaitLimit = 64 * 1024;

  // The next `n` bytes of the stream. Appends what they complete to `events`.
  void Feed(const char* data, std::size_t n, std::vector<RequestEvent>& events);

  // The final status (or 101) of the oldest request not answered yet, in the order the answers come.
  // An Upgrade request answered 101, or a CONNECT answered 2xx, ends the following (Passthrough); any other
  // answer lets the reader go on with what came after the request.
  void Answered(int status, std::vector<RequestEvent>& events);

  // The stream offset up to which bytes may be forwarded now: what follows may still have its Host line
  // replaced. Never goes back; equals the bytes fed except inside a head from its first Host line (or a
  // line that may become one) on, at most kMaxHeld before the bytes fed, and while an answer is awaited.
  std::uint64_t Forwardable() const { return forwardable_; }

  State CurrentState() const { return state_; }
  std::uint64_t Fed() const { return fed_; }

  static RequestKind KindOf(std::string_view method);

 private:
  struct Unanswered {
    std::uint64_t message;
    bool upgrade;  // asked for Upgrade, or CONNECT
    bool connect;
  };

  void Consume(std::string_view piece, std::vector<RequestEvent>& events);
  std::size_t TakeHeadLine(std::string_view piece, std::vector<RequestEvent>& events);
  void RequestLineDone(std::vector<RequestEvent>& events);
  void HeaderLineDone(std::vector<RequestEvent>& events);
  void HeadDone(std::vector<RequestEvent>& events);
  void RequestDone(std::vector<RequestEvent>& events);
  void StopFollowing(std::uint64_t offset, PassthroughReason reason, std::vector<RequestEvent>& events);
  void UpdateForwardable();

  State state_ = State::RequestLine;
  std::uint64_t fed_ = 0;  // bytes given to Feed
  std::uint64_t at_ = 0;   // bytes parsed; below fed_ only while an answer is awaited
  std::uint64_t forwardable_ = 0;
  std::uint64_t messages_ = 0;

  LineCollector line_;
  std::uint64_t lineAt_ = 0;  // where the line being collected starts

  // The request being read.
  RequestHead head_;
  std::uint64_t headBytes_ = 0;
  std::uint64_t firstHostAt_ = 0;
  bool hostSeen_ = false;
  bool hostCrLf_ = false;
  bool proxy_ = false;
  BodyReader body_;

  std::deque<Unanswered> unanswered_;
  std::string awaited_;  // bytes fed while an answer is awaited, from at_ on
  bool onlyFraming_ = false;
};

}  // namespace tapline::http
