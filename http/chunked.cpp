// Chunked transfer coding (RFC 9112 section 7.1), undone for display.
#include <cassert>
#include <cstdint>

#include "http/header_fields.h"
#include "http/body_decoder.h"

namespace tapline::http {

namespace {

// The next line from `pos` without its CR LF (a bare LF is taken too, as browsers do); false when the
// input ends before the line does.
bool NextLine(std::string_view raw, std::size_t& pos, std::string_view& line) {
  const std::size_t end = raw.find('\n', pos);
  if (end == std::string_view::npos) return false;
  line = raw.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return true;
}

}  // namespace

Decoded RemoveChunking(std::string_view raw, std::size_t limit, bool complete) {
  Decoded out;
  // Running out of input: an error for a whole body, expected for one kept only in part.
  auto endsEarly = [&](const char* what) {
    if (complete) {
      out.error = what;
    } else {
      out.truncated = true;
    }
    return out;
  };
  std::size_t pos = 0;
  std::string_view line;
  for (;;) {
    if (!NextLine(raw, pos, line)) return endsEarly("chunk stream ends inside a chunk size line");
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && HexValue(line[digits]) >= 0; ++digits) {
      if (size >> 60 != 0) {
        out.error = "chunk size too large";
        return out;
      }
      size = size << 4 | static_cast<std::uint64_t>(HexValue(line[digits]));
    }
    if (digits == 0) {
      out.error = "chunk size is not hexadecimal";
      return out;
    }
    // Extensions (";name=value") follow the size, possibly after white space; they mean nothing here.
    std::size_t rest = digits;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
    if (rest < line.size() && line[rest] != ';') {
      out.error = "invalid character after chunk size";
      return out;
    }
    if (size == 0) break;
    const std::size_t available = raw.size() - pos;
    const std::size_t take = size < available ? static_cast<std::size_t>(size) : available;
    assert(out.bytes.size() <= limit);
    if (take > limit - out.bytes.size()) {
      out.bytes.append(raw.substr(pos, limit - out.bytes.size()));
      out.truncated = true;
      return out;
    }
    out.bytes.append(raw.substr(pos, take));
    if (take < size) return endsEarly("chunk stream ends inside a chunk");
    pos += take;
    if (pos == raw.size()) return endsEarly("chunk stream ends after a chunk's data");
    if (raw[pos] == '\n') {
      pos += 1;
    } else if (raw.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (raw.size() - pos == 1 && raw[pos] == '\r') {
      return endsEarly("chunk stream ends after a chunk's data");
    } else {
      out.error = "chunk data not followed by CRLF";
      return out;
    }
  }
  // Trailer fields up to the empty line; each must at least look like a field.
  for (;;) {
    if (!NextLine(raw, pos, line)) return endsEarly("chunk stream ends inside its trailers");
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      out.error = "malformed trailer line";
      return out;
    }
  }
  if (pos < raw.size()) out.error = std::to_string(raw.size() - pos) + " bytes after the last chunk";
  return out;
}

}  // namespace tapline::http
