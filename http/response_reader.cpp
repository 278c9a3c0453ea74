// Answers of one connection as they arrive: the head line by line, the body as the request and the
// status allow, interim answers before the real one.
#include "http/response_reader.h"

#include <cassert>
#include <utility>

namespace tapline::http {

namespace {

bool IsVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ResponseReader::Feed(const char* data, std::size_t n, std::vector<ResponseEvent>& events) {
  assert(state_ != State::Ended);
  std::string_view piece(data, n);
  std::size_t i = 0;
  // The loop stops at Passthrough. The bytes not parsed are still added to at_ after it, so Fed()
  // keeps counting the whole stream.
  while (i < piece.size() && state_ != State::Passthrough) {
    std::string_view rest = piece.substr(i);
    if (state_ == State::Body) {
      std::size_t taken = body_.Take(rest, at_, events);
      at_ += taken;
      i += taken;
      if (body_.Broken()) {
        StopFollowing(at_, PassthroughReason::Malformed, false, events);
      } else if (body_.Done()) {
        AnswerDone(events);
      }
    } else {
      i += TakeHeadLine(rest, events);
    }
  }
  at_ += piece.size() - i;
}

void ResponseReader::Finish(std::vector<ResponseEvent>& events) {
  // Only a body that runs until close is completed by the end of the stream. Any other unfinished
  // message gets no MessageEnd.
  if (state_ == State::Body && body_.CurrentState() == BodyReader::State::UntilClose) AnswerDone(events);
  state_ = State::Ended;
}

std::size_t ResponseReader::TakeHeadLine(std::string_view piece, std::vector<ResponseEvent>& events) {
  if (!line_.Started() && state_ == State::StatusLine) head_.offset = at_;
  std::size_t n = line_.Take(piece);
  at_ += n;
  // headBytes_ is 0 during the status line, so there the cut (kKept) is the bound that applies.
  // Header lines count, partial ones included, against kHeadLimit.
  if ((state_ == State::StatusLine && line_.Cut()) || headBytes_ + line_.Extent() > kHeadLimit) {
    StopFollowing(head_.offset, PassthroughReason::HeadTooLarge, false, events);
  } else if (line_.Complete()) {
    if (state_ == State::StatusLine) {
      StatusLineDone(events);
    } else {
      HeaderLineDone(events);
    }
  }
  return n;
}

void ResponseReader::StatusLineDone(std::vector<ResponseEvent>& events) {
  std::string_view text = line_.Text();
  std::uint64_t extent = line_.Extent();
  if (text.empty()) {
    line_.Reset();  // stray empty lines between answers are let be
    return;
  }
  // "HTTP/1.x 200 OK"; the reason may be empty and its blank missing.
  if (text.size() < 12 || !IsVersion(text.substr(0, 8)) || text[8] != ' ' || !IsDigit(text[9]) ||
      !IsDigit(text[10]) || !IsDigit(text[11]) || (text.size() > 12 && text[12] != ' ')) {
    StopFollowing(head_.offset, PassthroughReason::NotHttp, false, events);
    return;
  }
  head_.message = messages_;
  head_.version = std::string(text.substr(0, 8));
  head_.status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  head_.reason = text.size() > 13 ? std::string(text.substr(13)) : std::string();
  head_.headers.clear();
  headBytes_ = extent;
  line_.Reset();
  state_ = State::Headers;
}

void ResponseReader::HeaderLineDone(std::vector<ResponseEvent>& events) {
  std::string_view text = line_.Text();
  headBytes_ += line_.Extent();
  if (text.empty()) {
    line_.Reset();
    HeadDone(events);
    return;
  }
  // A field nobody reads is checked, not kept.
  if (onlyFraming_ && IsFieldNotFraming(text)) {
    line_.Reset();
    return;
  }
  std::optional<Header> field = FieldOfHead(text, line_.Cut());
  if (!field) {
    StopFollowing(head_.offset, PassthroughReason::Malformed, false, events);
    return;
  }
  head_.headers.push_back(std::move(*field));
  line_.Reset();
}

void ResponseReader::HeadDone(std::vector<ResponseEvent>& events) {
  head_.headerEnd = at_;
  // Interim answers such as 100 or 103 are copied out, not moved, and consume no request and no
  // message number, so the final answer still matches the request they precede.
  head_.interim = head_.status / 100 == 1 && head_.status != 101;
  head_.framing = Framing::None;
  head_.contentLength = 0;
  if (head_.interim) {
    events.emplace_back(head_);
    headBytes_ = 0;
    state_ = State::StatusLine;
    return;
  }
  RequestKind kind = RequestKind::Other;
  // An answer with no recorded request is framed as Other, as for GET.
  if (!requests_.empty()) {
    kind = requests_.front();
    requests_.pop_front();
  }
  bool tunnel = kind == RequestKind::Connect && head_.status / 100 == 2;
  // These answers carry no body whatever their headers say, so their framing is not read from the
  // headers at all.
  bool bodiless = head_.status == 101 || tunnel || kind == RequestKind::Head || head_.status == 204 ||
                  head_.status == 304;
  std::optional<BodyFraming> framing = bodiless ? BodyFraming{} : ResponseFraming(head_.headers);
  if (!framing) {
    StopFollowing(head_.offset, PassthroughReason::Malformed, false, events);
    return;
  }
  head_.framing = framing->framing;
  head_.contentLength = framing->length;
  const int status = head_.status;
  // Status and Upgrade are read before head_ is moved into the event.
  std::optional<std::string_view> upgrade = status == 101 ? FindField(head_.headers, "Upgrade") : std::nullopt;
  const bool websocket = upgrade && ListHasToken(*upgrade, "websocket");
  // The head goes to the event whole; only its numbers are read after this.
  events.emplace_back(std::move(head_));
  body_.Start(framing->framing, framing->length, head_.message);
  if (body_.Done()) {
    AnswerDone(events);
  } else {
    state_ = State::Body;
  }
  // StopFollowing runs after the head and body handling, so its Passthrough comes after those
  // events and starts at at_, just past the head.
  if (status == 101) {
    StopFollowing(at_, PassthroughReason::Upgraded, websocket, events);
  } else if (tunnel) {
    StopFollowing(at_, PassthroughReason::Tunnel, false, events);
  }
}

void ResponseReader::AnswerDone(std::vector<ResponseEvent>& events) {
  events.emplace_back(MessageEnd{head_.message, at_, body_.BodyLength(), body_.TakeTrailers()});
  // The number advances only on a final answer's end, which is why interim answers share their
  // final answer's number.
  ++messages_;
  headBytes_ = 0;
  state_ = State::StatusLine;
}

void ResponseReader::StopFollowing(std::uint64_t offset, PassthroughReason reason, bool websocket,
                                   std::vector<ResponseEvent>& events) {
  state_ = State::Passthrough;
  events.emplace_back(Passthrough{offset, reason, websocket});
  line_.Reset();
}

}  // namespace tapline::http
