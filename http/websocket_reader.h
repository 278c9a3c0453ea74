// Reads one direction of a WebSocket connection as frames and reassembles them into messages (text,
// binary, close, ping, pong), keeping a bounded start of each. Any thread, one at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tapline::http {

enum class WebSocketOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

struct WebSocketMessage {
  std::uint64_t offset = 0;  // its first frame's first byte in the stream
  std::uint64_t end = 0;     // just past its last frame
  WebSocketOpcode opcode = WebSocketOpcode::Text;
  std::string payload;       // unmasked; only the first bytes up to the reader's bound
  std::uint64_t length = 0;  // the whole payload's length
  std::uint32_t frames = 0;
  bool masked = false;       // its frames were masked (a client's)
  bool compressed = false;   // its first frame had RSV1 set (permessage-deflate)
  int closeCode = -1;        // a Close's status code, -1 when it has none
  std::string closeReason;
  bool operator==(const WebSocketMessage&) const = default;
};

enum class WebSocketFault : std::uint8_t {
  ReservedOpcode,
  BadControlFrame,       // fragmented or longer than 125 bytes
  UnexpectedContinuation,
  UnfinishedMessage,     // a new text or binary frame before the fragmented message ended
  BadLength,             // a 64-bit length with its top bit set, or a Close of one byte
};

// From `offset` on the stream is not followed any more.
struct WebSocketStop {
  std::uint64_t offset = 0;
  WebSocketFault fault = WebSocketFault::ReservedOpcode;
  bool operator==(const WebSocketStop&) const = default;
};

using WebSocketEvent = std::variant<WebSocketMessage, WebSocketStop>;

class WebSocketReader {
 public:
  enum class State : std::uint8_t { Header, Payload, Stopped };

  // `keep`: most payload bytes kept of one message.
  explicit WebSocketReader(std::size_t keep = 64 * 1024) : keep_(keep) {}

  void Feed(const char* data, std::size_t n, std::vector<WebSocketEvent>& events);

  State CurrentState() const { return state_; }

 private:
  // The frame being read.
  struct Frame {
    std::uint64_t offset = 0;
    bool fin = false;
    bool rsv1 = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint8_t mask[4] = {};
    std::uint64_t length = 0;
    std::uint64_t read = 0;  // payload bytes read so far
  };

  std::size_t TakeHeader(const std::uint8_t* p, std::size_t n, std::vector<WebSocketEvent>& events);
  void HeaderDone(std::vector<WebSocketEvent>& events);
  void FrameDone(std::vector<WebSocketEvent>& events);
  void Stop(WebSocketFault fault, std::vector<WebSocketEvent>& events);

  std::size_t keep_;
  State state_ = State::Header;
  std::uint64_t at_ = 0;
  std::uint8_t header_[14] = {};
  std::size_t headerBytes_ = 0;
  Frame frame_;
  bool fragmented_ = false;   // a text or binary message has frames still to come
  WebSocketMessage message_;  // the data message being assembled
  WebSocketMessage control_;  // the control frame being read (between fragments too)
};

}  // namespace tapline::http
