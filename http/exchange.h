// One HTTP/1.x exchange as Tapline saw it: the request and its response with their bytes as forwarded,
// the timings and sizes, for the views and the HAR export. Plain data; any thread that owns the value.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_fields.h"

namespace tapline::http {


// The first value of the named header (names compare without regard to case); empty when there is none.
std::string_view FindHeader(const Headers& headers, std::string_view name);
// Every value of the named header joined with ", ", as a list header repeated on several lines means.
std::string JoinedHeader(const Headers& headers, std::string_view name);

// What is kept of one message body: a body larger than this is counted but not kept whole, so a long
// download cannot hold the relay's memory.
constexpr std::size_t kBodyKeptBytes = 16 * 1024 * 1024;

struct Body {
  std::string bytes;             // as forwarded (chunked framing included), at most kBodyKeptBytes
  std::uint64_t wireSize = 0;    // every body byte seen on the wire
  bool truncated = false;        // wireSize > bytes.size()
  // The bytes are the chunks' data only: the relay's readers took the framing off as they followed the
  // stream, so decoding must not look for it again.
  bool unchunked = false;

  // Counts the bytes and keeps what fits under the bound.
  void Append(std::string_view more) {
    wireSize += more.size();
    const std::size_t room = kBodyKeptBytes - bytes.size();
    if (more.size() > room) {
      truncated = true;
      more = more.substr(0, room);
    }
    bytes.append(more);
    assert(bytes.size() <= kBodyKeptBytes && truncated == (wireSize > bytes.size()));
  }
};

struct Request {
  std::string method;
  std::string target;                 // as on the request line: origin form, absolute form, ...
  std::string version = "HTTP/1.1";
  Headers headers;
  Body body;
  std::chrono::system_clock::time_point startedAt;  // first byte of the request read
  std::int64_t headersSize = -1;  // request line, headers and the blank line on the wire; -1 unknown
};

struct Response {
  int status = 0;
  std::string reason;
  std::string version = "HTTP/1.1";
  Headers headers;
  Body body;
  std::int64_t headersSize = -1;  // status line, headers and the blank line on the wire; -1 unknown
};

// Milliseconds after the request's first byte (steady clock); -1 when it did not happen.
struct Timings {
  double requestSent = -1;        // last byte of the request forwarded
  double firstResponseByte = -1;
  double responseEnd = -1;        // last byte of the response
};

// Milliseconds from one steady-clock instant to a later one, as Timings holds them.
inline double MillisecondsBetween(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Exchange {
  std::int32_t connection = 0;  // the connection's number in the run
  std::string client;           // endpoints as text, "192.0.2.1:50000"
  std::string server;
  Request request;
  bool responded = false;       // a response (at least its head) was read
  Response response;
  Timings timings;
  // The connection closed (or the run stopped) before the response ended: what was read is all there is.
  bool cutShort = false;
};

}  // namespace tapline::http
