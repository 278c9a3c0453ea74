// The body rules of HTTP/1.1: a length, chunks with their size lines, extensions and trailer, or the rest
// of the connection.
#include "http/header_fields.h"
#include "http/body_framing.h"

#include <algorithm>
#include <cassert>

namespace tapline::http {

void BodyReader::Start(Framing framing, std::uint64_t length, std::uint64_t message) {
  message_ = message;
  bodyLength_ = 0;
  trailerBytes_ = 0;
  trailers_.clear();
  line_.Reset();
  left_ = length;
  switch (framing) {
    case Framing::None: state_ = State::Done; break;
    case Framing::Length: state_ = length > 0 ? State::Length : State::Done; break;
    case Framing::Chunked: state_ = State::ChunkSize; break;
    case Framing::UntilClose: state_ = State::UntilClose; break;
  }
}

void BodyReader::Data(std::uint64_t at, std::size_t n, std::vector<BodyPiece>& pieces) {
  if (n == 0) return;
  // bodyLength_ counts only data bytes: size lines, the CR LF after each chunk and the trailer are
  // never added.
  bodyLength_ += n;
  // One piece per call and message: data runs that touch are reported as one.
  if (!pieces.empty() && pieces.back().message == message_ && pieces.back().offset + pieces.back().length == at) {
    pieces.back().length += n;
  } else {
    pieces.push_back(BodyPiece{message_, at, n});
  }
}

bool BodyReader::ChunkSizeLine(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  for (; i < text.size() && HexValue(text[i]) >= 0; ++i) {
    // Fifteen hex digits at most, so the size stays below 2^60 and `size * 16` cannot overflow; a
    // sixteenth digit rejects the line.
    if (i >= 15) return false;  // past what any body could hold
    size = size * 16 + static_cast<std::uint64_t>(HexValue(text[i]));
  }
  if (i == 0) return false;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // After the digits and optional blanks only ';' may follow, and the extension after it is
  // ignored; "a ;x=1" gives 10, "a z" fails.
  if (i < text.size() && text[i] != ';') return false;
  left_ = size;
  return true;
}

std::size_t BodyReader::Take(std::string_view piece, std::uint64_t at, std::vector<BodyPiece>& pieces) {
  std::size_t i = 0;
  while (i < piece.size() && state_ != State::Done && state_ != State::Broken) {
    std::string_view rest = piece.substr(i);
    switch (state_) {
      case State::Length:
      case State::ChunkData: {
        // The cast cannot lose bits, since the minimum is never larger than rest.size().
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        Data(at + i, n, pieces);
        left_ -= n;
        i += n;
        // A fixed-length body is finished here, while a chunk must still be followed by its empty
        // line.
        if (left_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkDataEnd;
        break;
      }
      case State::UntilClose:
        Data(at + i, rest.size(), pieces);
        i = piece.size();
        break;
      case State::ChunkSize:
      case State::ChunkDataEnd:
      case State::Trailer: {
        // The collector keeps a partial line across calls, so an incomplete line only stores its
        // bytes and waits for the next piece.
        i += line_.Take(rest);
        if (line_.Cut()) {
          state_ = State::Broken;
          break;
        }
        if (!line_.Complete()) break;
        std::string_view text = line_.Text();
        if (state_ == State::ChunkSize) {
          if (!ChunkSizeLine(text)) {
            state_ = State::Broken;
          } else {
            // A zero size is the last chunk: the trailer comes next.
            state_ = left_ == 0 ? State::Trailer : State::ChunkData;
          }
        } else if (state_ == State::ChunkDataEnd) {
          state_ = text.empty() ? State::ChunkSize : State::Broken;
        } else if (text.empty()) {
          state_ = State::Done;
        } else {
          // The line is counted before the checks, so the line that crosses kTrailerLimit breaks
          // the body. A line starting with a space or tab (a folded line) is also rejected.
          trailerBytes_ += line_.Extent();
          std::optional<Header> field = ParseFieldLine(text);
          if (!field || text.front() == ' ' || text.front() == '\t' || trailerBytes_ > kTrailerLimit) {
            state_ = State::Broken;
          } else {
            trailers_.push_back(std::move(*field));
          }
        }
        // Reset after every complete line, so the next size, end or trailer line starts empty.
        line_.Reset();
        break;
      }
      case State::Idle:
      case State::Done:
      case State::Broken:
        // The loop stops on Done and Broken, so this is reached only when Take is called in Idle,
        // Done or Broken, which callers must not do.
        assert(false && "no body is being read");
        return i;
    }
  }
  // Fewer than piece.size() bytes are taken when the body ends or breaks inside the piece; the
  // rest belongs to whatever follows the body.
  return i;
}

}  // namespace tapline::http
