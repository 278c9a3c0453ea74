// Follows the server-to-client bytes of one connection as HTTP/1.x answers, each framed by the request it
// answers (HEAD, CONNECT), until an upgrade, a tunnel or what is not HTTP/1.x. Any thread, one at a time
// per object (the relay's main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "http/body_framing.h"
#include "http/header_fields.h"
#include "http/line_collector.h"
#include "http/request_reader.h"
#include "http/stream_events.h"

namespace tapline::http {

struct ResponseHead {
  std::uint64_t message = 0;    // the request it answers, 0 for the first; interim answers share it
  std::uint64_t offset = 0;     // its status line's first byte
  std::uint64_t headerEnd = 0;  // just past the empty line that ends its head
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool interim = false;  // 1xx other than 101: the real answer follows
  Framing framing = Framing::None;
  std::uint64_t contentLength = 0;
  bool operator==(const ResponseHead&) const = default;
};

using ResponseEvent = std::variant<ResponseHead, BodyPiece, MessageEnd, Passthrough>;

class ResponseReader {
 public:
  // Keep only the fields that frame a message in the heads reported (nobody reads the others): a message
  // then costs no copy of every field.
  void KeepOnlyFraming(bool only) { onlyFraming_ = only; }

  enum class State : std::uint8_t {
    StatusLine,   // before an answer, or inside its status line
    Headers,      // inside its head
    Body,         // inside its body
    Passthrough,  // no longer followed
    Ended,        // the connection's end was told
  };

  static constexpr std::uint64_t kHeadLimit = 64 * 1024;

  // A request went out, in the order they are sent (an answer without one is framed as for GET).
  void RequestSent(RequestKind kind) { requests_.push_back(kind); }

  // The next `n` bytes of the stream. Appends what they complete to `events`.
  void Feed(const char* data, std::size_t n, std::vector<ResponseEvent>& events);

  // The server's end of the stream: a body that runs until then is complete.
  void Finish(std::vector<ResponseEvent>& events);

  State CurrentState() const { return state_; }
  std::uint64_t Fed() const { return at_; }

 private:
  std::size_t TakeHeadLine(std::string_view piece, std::vector<ResponseEvent>& events);
  void StatusLineDone(std::vector<ResponseEvent>& events);
  void HeaderLineDone(std::vector<ResponseEvent>& events);
  void HeadDone(std::vector<ResponseEvent>& events);
  void AnswerDone(std::vector<ResponseEvent>& events);
  void StopFollowing(std::uint64_t offset, PassthroughReason reason, bool websocket,
                     std::vector<ResponseEvent>& events);

  State state_ = State::StatusLine;
  std::uint64_t at_ = 0;
  std::uint64_t messages_ = 0;
  std::deque<RequestKind> requests_;

  LineCollector line_;
  ResponseHead head_;
  std::uint64_t headBytes_ = 0;
  BodyReader body_;
  bool onlyFraming_ = false;
};

}  // namespace tapline::http
