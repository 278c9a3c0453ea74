// A WebSocket message in the log: one header line naming its kind and size (a close its code and reason),
// then its payload as text lines or hex dump, as a received block's data is shown.
#include <string>

#include "log/exchange_text.h"
#include "log/text_lines.h"
#include "log/traffic_log.h"

namespace tapline::log {

void TrafficLog::Http(const HttpEvent& event) {
  if (event.webSocket == nullptr) return;
  if (!File.IsOpen() && DetailLevel < 1) return;
  const http::WebSocketMessage& m = *event.webSocket;
  const std::string header = std::to_string(event.id) + ": " +
                             (event.direction == Direction::ClientToServer ? "Client to Server" : "Server to Client") +
                             ": " + WebSocketSummary(m);
  LogLine(header.c_str(), MessageLine, -1, static_cast<std::int32_t>(header.size()), 1);
  if (m.opcode == http::WebSocketOpcode::Close || m.payload.empty()) return;
  const auto length = static_cast<std::int32_t>(m.payload.size());
  auto mode = textMode_.find(event.id);
  bool incomplete = false;
  const std::int32_t textBytes =
      mode != textMode_.end() && mode->second ? ScanTextLines(m.payload.data(), length, incomplete) : 0;
  const Colour colour = event.direction == Direction::ClientToServer ? ClientDataLine : ServerDataLine;
  LogPayload(m.payload.data(), length, textBytes, -1, 0, colour);
}

}  // namespace tapline::log
