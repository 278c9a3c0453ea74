// One HTTP exchange or WebSocket message in a line of words, as the Connections tab lists them
// ("GET /big.html → 200, 12 KB, first byte 5 ms, 35 ms"). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "http/exchange.h"
#include "http/websocket_reader.h"

namespace tapline::log {

// Bytes in the largest unit that keeps a whole number in front: "512 bytes", "12 KB", "3.4 MB".
std::string ByteSize(std::uint64_t bytes);

// Method, target, status (or what came instead), the answer's body size on the wire, the time to its
// first byte and to its end.
std::string ExchangeSummary(const http::Exchange& exchange);

// "WebSocket text message, 12 bytes"; a close with its code and reason.
std::string WebSocketSummary(const http::WebSocketMessage& message);

}  // namespace tapline::log
