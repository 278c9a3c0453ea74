// The HTTP rules of the data path: the Host line of a client's HTTP/1.x request header is replaced by one
// naming the remote host and port (where it stands, the request readers say), and the header lines of the
// answer to it are shown as text. Main thread only (they use the relay's heap).
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "engine/transfer_buffer.h"
#include "platform/heap.h"

namespace tapline::engine {

// Where a replaced Host line now stands in its block, with its length (CR LF included); at -1 for none.
struct HostLine {
  std::int32_t at = -1;
  std::int32_t length = 0;
};

// What ReplaceHostLine answers when the buffer could not grow for a longer line (nothing has changed then).
inline constexpr std::int32_t ReplaceFailed = INT32_MIN;

// Replaces the `oldLength` bytes of `buffer` at `at` (a request's Host line, CR LF included) with `line`,
// growing the buffer when the line is longer; the bytes after it move with it. Answers the change of the
// buffer's length, or ReplaceFailed.
std::int32_t ReplaceHostLine(platform::Heap& heap, TransferBuffer& buffer, std::int32_t at, std::int32_t oldLength,
                             const std::string& line);

// A server block that did not form text lines entirely; its first `textLength` bytes are whole text lines.
// After a request, an answer's header lines (through the empty line) stay text: answers how many bytes
// they take (all `textLength` when the empty line is not among them). Otherwise 0.
std::int32_t KeepResponseHeader(std::int32_t httpRequestSeen, const char* block, std::int32_t textLength);

}  // namespace tapline::engine
