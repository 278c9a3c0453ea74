// WebSocket framing: a 2 to 14 byte header (FIN, RSV, opcode, mask bit, 7/16/64-bit length, masking key),
// then the payload; control frames may come between the fragments of a message.
#include "http/websocket_reader.h"

#include <algorithm>
#include <cassert>

namespace tapline::http {

namespace {

// Opcodes 0x8 to 0xF are control frames; the known ones are 0x0 to 0x2 and 0x8 to 0xA.
bool IsControl(std::uint8_t opcode) { return opcode >= 0x8; }

bool IsKnown(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

// Header bytes needed once the first two are known.
std::size_t HeaderSize(const std::uint8_t* h) {
  // For example, h[1] = 0xFE (mask bit set, length 126) needs 2 + 2 + 4 = 8 bytes, and 0xFF needs
  // 2 + 8 + 4 = 14.
  std::size_t size = 2;
  std::uint8_t len7 = h[1] & 0x7F;
  if (len7 == 126) size += 2;
  if (len7 == 127) size += 8;
  if ((h[1] & 0x80) != 0) size += 4;
  return size;
}

}  // namespace

void WebSocketReader::Feed(const char* data, std::size_t n, std::vector<WebSocketEvent>& events) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  std::size_t i = 0;
  while (i < n && state_ != State::Stopped) {
    if (state_ == State::Header) {
      i += TakeHeader(p + i, n - i, events);
      continue;
    }
    // A read is limited by both the rest of the frame and the rest of the input, so a payload may
    // span many Feed calls.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_.length - frame_.read, n - i));
    WebSocketMessage& target = IsControl(frame_.opcode) ? control_ : message_;
    // Keep what fits under the bound, unmasked; count the rest.
    std::uint64_t room = target.length < keep_ ? keep_ - target.length : 0;
    std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, take));
    for (std::size_t k = 0; k < kept; ++k) {
      auto byte = static_cast<std::uint8_t>(p[i + k] ^ (frame_.masked ? frame_.mask[(frame_.read + k) % 4] : 0));
      target.payload += static_cast<char>(byte);
    }
    target.length += take;
    frame_.read += take;
    at_ += take;
    i += take;
    if (frame_.read == frame_.length) FrameDone(events);
  }
  if (state_ == State::Stopped) at_ += n - i;
}

std::size_t WebSocketReader::TakeHeader(const std::uint8_t* p, std::size_t n, std::vector<WebSocketEvent>& events) {
  // frame_ is reset, with its offset at the header's first byte, only when a new header begins;
  // header_ collects bytes across Feed calls.
  if (headerBytes_ == 0) frame_ = Frame{at_};
  std::size_t taken = 0;
  while (taken < n) {
    // Until two bytes are in, the size is not known, so two are asked for first and then
    // HeaderSize says how many more.
    std::size_t need = headerBytes_ < 2 ? 2 : HeaderSize(header_);
    if (headerBytes_ == need) break;
    header_[headerBytes_++] = p[taken++];
  }
  at_ += taken;
  if (headerBytes_ >= 2 && headerBytes_ == HeaderSize(header_)) HeaderDone(events);
  return taken;
}

void WebSocketReader::HeaderDone(std::vector<WebSocketEvent>& events) {
  const std::uint8_t* h = header_;
  frame_.fin = (h[0] & 0x80) != 0;
  frame_.rsv1 = (h[0] & 0x40) != 0;
  frame_.opcode = h[0] & 0x0F;
  frame_.masked = (h[1] & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = h[1] & 0x7F;
  if (length == 126) {
    // Extended lengths are big-endian. A 64-bit length with its top bit set is rejected below.
    length = static_cast<std::uint64_t>(h[2]) << 8 | h[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (std::size_t k = 0; k < 8; ++k) length = length << 8 | h[2 + k];
    at = 10;
  }
  if (frame_.masked) std::copy(h + at, h + at + 4, frame_.mask);
  frame_.length = length;
  headerBytes_ = 0;

  if (!IsKnown(frame_.opcode)) return Stop(WebSocketFault::ReservedOpcode, events);
  if ((length >> 63) != 0) return Stop(WebSocketFault::BadLength, events);
  if (IsControl(frame_.opcode)) {
    // Control frames must be final and at most 125 bytes long. A Close payload of exactly 1 byte
    // is rejected because a close code takes 2.
    if (!frame_.fin || length > 125) return Stop(WebSocketFault::BadControlFrame, events);
    if (frame_.opcode == static_cast<std::uint8_t>(WebSocketOpcode::Close) && length == 1) {
      return Stop(WebSocketFault::BadLength, events);
    }
    // Control frames are built in control_, so a ping arriving between fragments leaves message_
    // intact.
    control_ = WebSocketMessage{};
    control_.offset = frame_.offset;
    control_.opcode = static_cast<WebSocketOpcode>(frame_.opcode);
    control_.masked = frame_.masked;
    control_.frames = 1;
  } else if (frame_.opcode == static_cast<std::uint8_t>(WebSocketOpcode::Continuation)) {
    if (!fragmented_) return Stop(WebSocketFault::UnexpectedContinuation, events);
    ++message_.frames;
    // The message counts as masked if any of its frames is masked; compression comes from the
    // first frame's RSV1 only.
    message_.masked = message_.masked || frame_.masked;
  } else {
    if (fragmented_) return Stop(WebSocketFault::UnfinishedMessage, events);
    message_ = WebSocketMessage{};
    message_.offset = frame_.offset;
    message_.opcode = static_cast<WebSocketOpcode>(frame_.opcode);
    message_.masked = frame_.masked;
    message_.compressed = frame_.rsv1;
    message_.frames = 1;
    fragmented_ = true;
  }
  state_ = State::Payload;
  // An empty frame is finished here, since the header may have been the last byte of the input and
  // the payload loop would not run.
  if (length == 0) FrameDone(events);
}

void WebSocketReader::FrameDone(std::vector<WebSocketEvent>& events) {
  assert(frame_.read == frame_.length);
  state_ = State::Header;
  if (IsControl(frame_.opcode)) {
    control_.end = at_;
    if (control_.opcode == WebSocketOpcode::Close && control_.payload.size() >= 2) {
      // The close code is big-endian from the kept payload, and the reason is whatever was kept
      // after it.
      control_.closeCode = static_cast<std::uint8_t>(control_.payload[0]) << 8 |
                           static_cast<std::uint8_t>(control_.payload[1]);
      control_.closeReason = control_.payload.substr(2);
    }
    events.emplace_back(std::move(control_));
    control_ = WebSocketMessage{};
    return;
  }
  // A data frame that is not final reports nothing; the message is reported once its final
  // fragment ends.
  if (!frame_.fin) return;
  message_.end = at_;
  fragmented_ = false;
  events.emplace_back(std::move(message_));
  message_ = WebSocketMessage{};
}

void WebSocketReader::Stop(WebSocketFault fault, std::vector<WebSocketEvent>& events) {
  state_ = State::Stopped;
  // The fault's offset is the first byte of the frame header that caused it.
  events.emplace_back(WebSocketStop{frame_.offset, fault});
}

}  // namespace tapline::http
