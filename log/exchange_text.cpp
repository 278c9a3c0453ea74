/*
 * Turns an HTTP exchange or a WebSocket message into one summary line. Milliseconds, ByteSize and
 * KindName format the parts. Every string a peer sent goes through Shown, which cuts it to a size
 * and replaces what is not text.
 */
#include "log/exchange_text.h"

#include <cmath>
#include <cstdio>

#include "log/text_lines.h"

namespace tapline::log {

namespace {

// One decimal below 10 ms: 3.14 gives "3.1 ms" and 35.4 gives "35 ms".
std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
  return text;
}

// What a peer sent, made safe to show on one line.
std::string Shown(const std::string& text, std::size_t most) {
  // The cut counts bytes; the ellipsis marks only text that was longer than `most`.
  std::string shown = text.substr(0, most);
  ReplaceNonText(shown.data(), shown.size());
  if (text.size() > most) shown += "\u2026";
  return shown;
}

const char* KindName(http::WebSocketOpcode opcode) {
  switch (opcode) {
    case http::WebSocketOpcode::Text: return "text message";
    case http::WebSocketOpcode::Binary: return "binary message";
    case http::WebSocketOpcode::Close: return "close";
    case http::WebSocketOpcode::Ping: return "ping";
    case http::WebSocketOpcode::Pong: return "pong";
    // Continuation, and any value outside the enumerators, fall through to "message".
    case http::WebSocketOpcode::Continuation: break;
  }
  return "message";
}

}  // namespace

// 1023 gives "1023 bytes", 1024 gives "1.0 KB", and 3,565,158 gives "3.4 MB". The unit stops at
// TB, so larger values stay in TB.
std::string ByteSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string ExchangeSummary(const http::Exchange& x) {
  std::string line = Shown(x.request.method, 16) + " " + Shown(x.request.target, 200) + " \u2192 ";
  // An exchange with no response shows "no answer" when cut short and "waiting" otherwise.
  // Negative timings are left out below.
  if (!x.responded) return line + (x.cutShort ? "no answer" : "waiting");
  line += std::to_string(x.response.status) + ", " + ByteSize(x.response.body.wireSize);
  if (x.timings.firstResponseByte >= 0) line += ", first byte " + Milliseconds(x.timings.firstResponseByte);
  if (x.timings.responseEnd >= 0) line += ", " + Milliseconds(x.timings.responseEnd);
  if (x.cutShort) line += ", cut short";
  return line;
}

std::string WebSocketSummary(const http::WebSocketMessage& m) {
  std::string line = std::string("WebSocket ") + KindName(m.opcode);
  if (m.opcode == http::WebSocketOpcode::Close) {
    if (m.closeCode < 0) return line + ", no code";
    line += ", code " + std::to_string(m.closeCode);
    // 123 bytes is the most a Close frame's reason can hold after its two-byte code.
    if (!m.closeReason.empty()) line += ", reason \"" + Shown(m.closeReason, 123) + "\"";
    return line;
  }
  line += ", " + std::to_string(m.length) + (m.length == 1 ? " byte" : " bytes");
  if (m.frames > 1) line += " in " + std::to_string(m.frames) + " frames";
  if (m.compressed) line += ", compressed";
  // The payload is shorter than `length` when the reader's bound, the store's cut, or the store's
  // total emptied it.
  if (m.payload.size() < m.length) line += ", the first " + std::to_string(m.payload.size()) + " shown";
  return line;
}

}  // namespace tapline::log
