// A WebSocket message in the log: one header line naming its kind and size (a close its code and reason),
// then its payload as text lines or hex dump, as a received block's data is shown.
#include <cstdio>
#include <string>

#include "log/text_lines.h"
#include "log/traffic_log.h"

namespace tapline::log {

namespace {

const char* KindName(http::WebSocketOpcode opcode) {
  switch (opcode) {
    case http::WebSocketOpcode::Text: return "text message";
    case http::WebSocketOpcode::Binary: return "binary message";
    case http::WebSocketOpcode::Close: return "close";
    case http::WebSocketOpcode::Ping: return "ping";
    case http::WebSocketOpcode::Pong: return "pong";
    case http::WebSocketOpcode::Continuation: break;
  }
  return "message";
}

std::string HeaderLine(const HttpEvent& event, const http::WebSocketMessage& m) {
  std::string line = std::to_string(event.id) + ": " +
                     (event.direction == Direction::ClientToServer ? "Client to Server" : "Server to Client") +
                     ": WebSocket " + KindName(m.opcode);
  if (m.opcode == http::WebSocketOpcode::Close) {
    if (m.closeCode < 0) return line + ", no code";
    line += ", code " + std::to_string(m.closeCode);
    if (!m.closeReason.empty()) {
      // The reason is the peer's text: whatever is not text must not reach the view raw.
      std::string reason = m.closeReason;
      ReplaceNonText(reason.data(), reason.size());
      line += ", reason \"" + reason + "\"";
    }
    return line;
  }
  line += ", " + std::to_string(m.length) + (m.length == 1 ? " byte" : " bytes");
  if (m.frames > 1) line += " in " + std::to_string(m.frames) + " frames";
  if (m.compressed) line += ", compressed";
  if (m.payload.size() < m.length) line += ", the first " + std::to_string(m.payload.size()) + " shown";
  return line;
}

}  // namespace

void TrafficLog::Http(const HttpEvent& event) {
  if (event.webSocket == nullptr) return;
  if (!File.IsOpen() && DetailLevel < 1) return;
  const http::WebSocketMessage& m = *event.webSocket;
  const std::string header = HeaderLine(event, m);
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
