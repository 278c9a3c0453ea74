// Requests of one connection as they arrive: the head line by line, the body by its framing, then the
// next request; the Host decision the relay has always made, taken on the whole head.
#include "http/request_reader.h"

#include <cassert>
#include <utility>

namespace tapline::http {

namespace {

// Both prefixes are matched case-sensitively with exactly one space, so "host: " or "Host:x" is
// not taken as a Host line.
constexpr std::string_view kHostPrefix = "Host: ";
constexpr std::string_view kProxyPrefix = "Proxy-Connection: ";

// "HTTP/1." and one digit.
bool IsVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

bool IsTarget(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    // Space, control bytes and DEL make the target invalid; bytes from 0x80 up are accepted.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A line begun so far may still turn out to be a Host line.
bool MayBecomeHostLine(std::string_view begun) {
  // This compares only the part the two have in common. "" and "Ho" give true, "Hx" gives false,
  // and a full "Host: a" gives true.
  std::size_t n = std::min(begun.size(), kHostPrefix.size());
  return begun.substr(0, n) == kHostPrefix.substr(0, n);
}

}  // namespace

RequestKind RequestReader::KindOf(std::string_view method) {
  if (method == "HEAD") return RequestKind::Head;
  if (method == "CONNECT") return RequestKind::Connect;
  return RequestKind::Other;
}

void RequestReader::Feed(const char* data, std::size_t n, std::vector<RequestEvent>& events) {
  // fed_ always counts every byte. at_ follows it except while an answer is awaited, when the
  // bytes wait in awaited_ and at_ stays where they start.
  fed_ += n;
  Consume(std::string_view(data, n), events);
  if (state_ == State::Passthrough) at_ = fed_;
  assert(state_ == State::AwaitingAnswer || at_ == fed_);
  UpdateForwardable();
}

void RequestReader::Answered(int status, std::vector<RequestEvent>& events) {
  if (state_ == State::Passthrough || unanswered_.empty()) return;
  Unanswered answered = unanswered_.front();
  unanswered_.pop_front();
  // CONNECT switches on any 2xx and an Upgrade request only on 101. For example, an Upgrade
  // request answered 200 sends the reader back to the bytes it kept.
  bool switched = answered.connect ? status / 100 == 2 : answered.upgrade && status == 101;
  PassthroughReason reason = answered.connect ? PassthroughReason::Tunnel : PassthroughReason::Upgraded;
  if (state_ == State::AwaitingAnswer && unanswered_.empty()) {
    // The answer to the request the reader stopped after.
    if (switched) {
      StopFollowing(at_, reason, events);
    } else {
      state_ = State::RequestLine;
      // The string is moved out and then cleared so that Consume starts from an empty awaited_,
      // since it may append to it again if a later kept request also awaits an answer.
      std::string kept = std::move(awaited_);
      awaited_.clear();
      Consume(kept, events);
    }
  } else if (switched || status == 101) {
    // Switched before the request was read through, or without being asked to: nothing after is HTTP.
    StopFollowing(at_, switched ? reason : PassthroughReason::Upgraded, events);
  }
  if (state_ == State::Passthrough) at_ = fed_;
  UpdateForwardable();
}

// Each state branch advances i by what it consumed; AwaitingAnswer and Passthrough swallow the
// rest of the piece, so the loop always ends.
void RequestReader::Consume(std::string_view piece, std::vector<RequestEvent>& events) {
  std::size_t i = 0;
  while (i < piece.size()) {
    std::string_view rest = piece.substr(i);
    switch (state_) {
      case State::RequestLine:
      case State::Headers:
        i += TakeHeadLine(rest, events);
        break;
      case State::Body: {
        std::size_t n = body_.Take(rest, at_, events);
        at_ += n;
        i += n;
        if (body_.Broken()) {
          StopFollowing(at_, PassthroughReason::Malformed, events);
        } else if (body_.Done()) {
          RequestDone(events);
        }
        break;
      }
      case State::AwaitingAnswer:
        // Past the bound, following stops where the awaited bytes start; StopFollowing also drops
        // what was kept.
        if (awaited_.size() + rest.size() > kAwaitLimit) {
          StopFollowing(at_, PassthroughReason::WaitedTooLong, events);
        } else {
          awaited_.append(rest);
        }
        i = piece.size();
        break;
      case State::Passthrough:
        i = piece.size();
        break;
    }
  }
}

std::size_t RequestReader::TakeHeadLine(std::string_view piece, std::vector<RequestEvent>& events) {
  if (!line_.Started()) {
    lineAt_ = at_;
    // The head's offset is set when a request line starts, so skipped empty lines before a request
    // do not move it onto themselves.
    if (state_ == State::RequestLine) head_.offset = at_;
  }
  std::size_t n = line_.Take(piece);
  at_ += n;
  if (state_ == State::RequestLine) {
    // The request line is bounded by the collector's cut (kKept). Header lines are bounded by
    // kHeadLimit, counting the partial line too, so an endless line stops the reader before it
    // completes.
    if (line_.Cut()) StopFollowing(head_.offset, PassthroughReason::HeadTooLarge, events);
    else if (line_.Complete()) RequestLineDone(events);
  } else if (headBytes_ + line_.Extent() > kHeadLimit) {
    StopFollowing(head_.offset, PassthroughReason::HeadTooLarge, events);
  } else if (line_.Complete()) {
    HeaderLineDone(events);
  }
  return n;
}

void RequestReader::RequestLineDone(std::vector<RequestEvent>& events) {
  std::string_view text = line_.Text();
  std::uint64_t extent = line_.Extent();
  if (text.empty()) {
    line_.Reset();  // empty lines before a request are allowed
    return;
  }
  // The method ends at the first space and the version starts after the last space. In "GET /a b
  // HTTP/1.1" the target would be "/a b", which IsTarget rejects.
  std::size_t first = text.find(' ');
  std::size_t last = text.rfind(' ');
  if (first == std::string_view::npos || first == last || !IsToken(text.substr(0, first)) ||
      !IsTarget(text.substr(first + 1, last - first - 1)) || !IsVersion(text.substr(last + 1))) {
    StopFollowing(head_.offset, PassthroughReason::NotHttp, events);
    return;
  }
  // head_ was moved into the previous event, so each field is set or cleared again here.
  head_.message = messages_;
  head_.method = std::string(text.substr(0, first));
  head_.target = std::string(text.substr(first + 1, last - first - 1));
  head_.version = std::string(text.substr(last + 1));
  head_.headers.clear();
  head_.hostAt = 0;
  head_.hostLength = 0;
  // The request line counts toward kHeadLimit as well.
  headBytes_ = extent;
  hostSeen_ = false;
  hostCrLf_ = false;
  proxy_ = false;
  line_.Reset();
  state_ = State::Headers;
}

void RequestReader::HeaderLineDone(std::vector<RequestEvent>& events) {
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
    StopFollowing(head_.offset, PassthroughReason::Malformed, events);
    return;
  }
  if (text.starts_with(kHostPrefix)) {
    // firstHostAt_ keeps the first Host line, for the hold and the TooLong check. hostAt and
    // hostCrLf_ are overwritten each time, so they describe the last one.
    if (!hostSeen_) firstHostAt_ = lineAt_;
    hostSeen_ = true;
    head_.hostAt = lineAt_;
    head_.hostLength = line_.Extent();
    hostCrLf_ = line_.EndsInCrLf();
  } else if (text.starts_with(kProxyPrefix)) {
    proxy_ = true;
  }
  head_.headers.push_back(std::move(*field));
  line_.Reset();
}

void RequestReader::HeadDone(std::vector<RequestEvent>& events) {
  head_.headerEnd = at_;
  bool connect = head_.method == "CONNECT";
  std::optional<BodyFraming> framing = connect ? BodyFraming{} : RequestFraming(head_.headers);
  if (!framing) {
    StopFollowing(head_.offset, PassthroughReason::Malformed, events);
    return;
  }
  head_.framing = framing->framing;
  head_.contentLength = framing->length;
  // The order of these checks sets which decision wins. For example, a head with a
  // Proxy-Connection line and an LF-only Host line reports ProxyRequest.
  if (!hostSeen_) {
    head_.host = HostDecision::NoHostLine;
  } else if (proxy_) {
    head_.host = HostDecision::ProxyRequest;
  } else if (at_ - firstHostAt_ > kMaxHeld) {
    head_.host = HostDecision::TooLong;
  } else if (!hostCrLf_) {
    head_.host = HostDecision::NotCrLf;
  } else {
    head_.host = HostDecision::Rewrite;
    // The line to replace has not been let through.
    assert(head_.hostAt >= forwardable_);
  }
  bool upgrade = connect || (FindField(head_.headers, "Upgrade") &&
                             AnyFieldHasToken(head_.headers, "Connection", "upgrade"));
  // Every request is queued, not only upgrades, because Answered matches answers to requests by
  // position.
  unanswered_.push_back(Unanswered{head_.message, upgrade, connect});
  ++messages_;
  // The head goes to the event whole; only its numbers are read after this.
  events.emplace_back(std::move(head_));
  body_.Start(framing->framing, framing->length, head_.message);
  if (body_.Done()) {
    RequestDone(events);
  } else {
    state_ = State::Body;
  }
}

void RequestReader::RequestDone(std::vector<RequestEvent>& events) {
  events.emplace_back(MessageEnd{head_.message, at_, body_.BodyLength(), body_.TakeTrailers()});
  // The reader waits only if this request asked to switch and its answer has not already come; an
  // answer that arrived during the body has already been popped.
  bool awaiting = !unanswered_.empty() && unanswered_.back().message == head_.message && unanswered_.back().upgrade;
  state_ = awaiting ? State::AwaitingAnswer : State::RequestLine;
}

void RequestReader::StopFollowing(std::uint64_t offset, PassthroughReason reason,
                                  std::vector<RequestEvent>& events) {
  state_ = State::Passthrough;
  // The request side never marks websocket; only an answer can name it.
  events.emplace_back(Passthrough{offset, reason, false});
  awaited_.clear();
  line_.Reset();
}

void RequestReader::UpdateForwardable() {
  // For example, with the first Host line at 4000 and 5000 bytes fed, forwardable is 4000. Once
  // 13000 are fed, the 9000 held would be over kMaxHeld, so everything is let through, and
  // HeadDone will then choose TooLong.
  std::uint64_t forwardable = fed_;
  if (state_ == State::AwaitingAnswer) {
    forwardable = at_;
  } else if (state_ == State::Headers && !proxy_) {
    // Held from the first Host line (or a line that may become one) until the head's end decides.
    std::optional<std::uint64_t> hold;
    if (hostSeen_) {
      hold = firstHostAt_;
    } else if (line_.Started() && MayBecomeHostLine(line_.Text())) {
      hold = lineAt_;
    }
    if (hold && fed_ - *hold <= kMaxHeld) forwardable = *hold;
  }
  // This holds only while any hold starts no earlier than what was already let through;
  // Forwardable() must never go back.
  assert(forwardable >= forwardable_ && forwardable <= fed_);
  forwardable_ = forwardable;
}

}  // namespace tapline::http
