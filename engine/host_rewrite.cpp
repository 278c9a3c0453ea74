// The Host line of an HTTP/1.x request is replaced by one naming the remote host and port; the header
// lines of the answer to a request are shown as text even when its body is not.
#include "engine/host_rewrite.h"

#include <cstring>

namespace tapline::engine {

namespace {

// One line of a block of text lines: its characters from `at`, and the ending it really had there:
// CR LF, LF, a lone CR at the block's end, or none.
struct Line {
  std::int32_t at;
  std::int32_t length;  // characters without the ending
  int ending;
  std::int32_t Extent() const { return length + ending; }
  bool StartsWith(const char* block, const char* prefix) const {
    std::size_t n = std::strlen(prefix);
    return static_cast<std::size_t>(length) >= n && std::memcmp(block + at, prefix, n) == 0;
  }
};

Line LineAt(const char* block, std::int32_t n, std::int32_t at) {
  const void* lf = std::memchr(block + at, '\n', static_cast<std::size_t>(n - at));
  if (lf != nullptr) {
    auto end = static_cast<std::int32_t>(static_cast<const char*>(lf) - block);
    if (end > at && block[end - 1] == '\r') return {at, end - 1 - at, 2};
    return {at, end - at, 1};
  }
  if (n > at && block[n - 1] == '\r') return {at, n - 1 - at, 1};
  return {at, n - at, 0};
}

}  // namespace

std::int32_t ReplaceHostLine(platform::Heap& heap, TransferBuffer& buffer, std::int32_t at, std::int32_t oldLength,
                             const std::string& line) {
  auto newLength = static_cast<std::int32_t>(line.size());
  std::int32_t diff = newLength - oldLength;
  // The waiting bytes must never run past the block: make room first, and treat no room as no memory.
  if (buffer.Length + diff > buffer.Capacity) {
    std::int32_t want = (buffer.Length + diff) / 4096 * 4096 + 4096;
    ResizeBuffer(heap, buffer, want);
    if (buffer.Length + diff > buffer.Capacity) return ReplaceFailed;
  }
  // Replace the line at its own place (the data may have moved while growing).
  char* lineStart = buffer.Data + at;
  char* after = lineStart + oldLength;
  std::size_t rest = static_cast<std::size_t>(buffer.Data + buffer.Length - after);
  std::memmove(lineStart + newLength, after, rest);
  std::memcpy(lineStart, line.data(), line.size());
  buffer.Length += diff;
  return diff;
}

std::int32_t KeepResponseHeader(std::int32_t httpRequestSeen, const char* block, std::int32_t textLength) {
  if (httpRequestSeen != 1 || textLength == 0) return 0;
  Line first = LineAt(block, textLength, 0);
  if (!first.StartsWith(block, "HTTP/1.")) return 0;
  for (std::int32_t at = 0; at < textLength;) {
    Line l = LineAt(block, textLength, at);
    at += l.Extent();
    if (l.length == 0) return at;
  }
  return textLength;
}

}  // namespace tapline::engine
