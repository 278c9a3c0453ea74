// What the relay keeps to follow one connection's HTTP/1.x: the paired readers, the client's blocks not
// shown yet because their Host line may still be replaced, and the WebSocket readers after an upgrade.
// Owned by its connection; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "http/connection_reader.h"
#include "http/websocket_reader.h"
#include "log/traffic_sink.h"

namespace tapline::engine {

struct HttpFollow {
  http::ConnectionReader reader;

  // A block read from the client that is not reported yet: it holds bytes that may not be forwarded
  // yet. The blocks are the last bytes of the client's buffer, in order.
  struct PendingBlock {
    std::int32_t length;
    log::TimePoint readAt;
    std::int32_t hostAt = -1;  // a replaced Host line within the block, with its length
    std::int32_t hostLength = 0;
  };
  std::vector<PendingBlock> pending;

  // After a WebSocket upgrade, each direction's frames from the stream offset where they start.
  std::unique_ptr<http::WebSocketReader> clientFrames;
  std::unique_ptr<http::WebSocketReader> serverFrames;
  std::uint64_t clientFramesAt = 0;
  std::uint64_t serverFramesAt = 0;
  // Bytes of each stream given to the readers so far (the client's as read, before any replacement).
  std::uint64_t serverFed = 0;
  // Both sides stopped being followed and no frames are read: nothing more to do but forward.
  bool done = false;
};

}  // namespace tapline::engine
