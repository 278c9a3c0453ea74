// Helpers of the HTTP reader tests: a stream's bytes shown readably, and body pieces joined so that the
// events of differently cut feeds can be compared. Test thread only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/stream_events.h"

namespace tapline::test {

inline std::string Escape(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

inline const char* ReasonName(http::PassthroughReason r) {
  switch (r) {
    case http::PassthroughReason::NotHttp: return "NotHttp";
    case http::PassthroughReason::Malformed: return "Malformed";
    case http::PassthroughReason::HeadTooLarge: return "HeadTooLarge";
    case http::PassthroughReason::Upgraded: return "Upgraded";
    case http::PassthroughReason::Tunnel: return "Tunnel";
    case http::PassthroughReason::WaitedTooLong: return "WaitedTooLong";
  }
  return "?";
}

// Adjacent pieces of one body become one, however the reads cut it.
template <typename Event>
std::vector<Event> JoinBodyPieces(const std::vector<Event>& events) {
  std::vector<Event> joined;
  for (const Event& e : events) {
    const auto* piece = std::get_if<http::BodyPiece>(&e);
    auto* last = joined.empty() ? nullptr : std::get_if<http::BodyPiece>(&joined.back());
    if (piece != nullptr && last != nullptr && last->message == piece->message &&
        last->offset + last->length == piece->offset) {
      last->length += piece->length;
    } else {
      joined.push_back(e);
    }
  }
  return joined;
}

}  // namespace tapline::test
