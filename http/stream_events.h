// What the HTTP/1.x readers report besides a message's head: body bytes, a message's end, and the point
// where a stream stops being followed. Plain values; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "http/header_fields.h"

namespace tapline::http {

// Bytes of a message's body as sent, at their place in the stream: for a chunked body only the chunks'
// data, never their size lines or the trailer.
struct BodyPiece {
  std::uint64_t message = 0;  // the message's number in its stream, 0 for the first
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const BodyPiece&) const = default;
};

struct MessageEnd {
  std::uint64_t message = 0;
  std::uint64_t end = 0;         // just past the message's last byte
  std::uint64_t bodyLength = 0;  // its body's bytes, without chunk framing
  std::vector<Header> trailers;
  bool operator==(const MessageEnd&) const = default;
};

enum class PassthroughReason : std::uint8_t {
  NotHttp,         // a start line that is not HTTP/1.x
  Malformed,       // a head or chunk framing that cannot be followed
  HeadTooLarge,    // a start line, head or trailer past the readers' bounds
  Upgraded,        // 101 Switching Protocols
  Tunnel,          // CONNECT answered with 2xx
  WaitedTooLong,   // too much sent after an Upgrade or CONNECT before its answer
};

// From `offset` on the stream is no longer HTTP/1.x as far as the reader can tell; it reports nothing more.
struct Passthrough {
  std::uint64_t offset = 0;
  PassthroughReason reason = PassthroughReason::NotHttp;
  bool websocket = false;  // an Upgraded answer that names websocket
  bool operator==(const Passthrough&) const = default;
};

}  // namespace tapline::http
