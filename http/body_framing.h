// Follows one message's body across pieces of a stream: a fixed length, chunked (with extensions and a
// trailer) or until the connection ends. Any thread, one at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_fields.h"
#include "http/line_collector.h"
#include "http/stream_events.h"

namespace tapline::http {

class BodyReader {
 public:
  enum class State : std::uint8_t { Idle, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose, Done, Broken };

  // Most a trailer may hold, all its lines together.
  static constexpr std::uint64_t kTrailerLimit = 64 * 1024;

  // Starts the body of message `message`; Framing::None is done at once.
  void Start(Framing framing, std::uint64_t length, std::uint64_t message);

  // Takes the bytes of `piece`, which starts at stream offset `at`, that belong to the body; answers how
  // many. Appends the body's data as BodyPiece events.
  template <typename Event>
  std::size_t Take(std::string_view piece, std::uint64_t at, std::vector<Event>& events) {
    std::vector<BodyPiece> pieces;
    std::size_t taken = Take(piece, at, pieces);
    for (BodyPiece& p : pieces) events.emplace_back(p);
    return taken;
  }
  std::size_t Take(std::string_view piece, std::uint64_t at, std::vector<BodyPiece>& pieces);

  State CurrentState() const { return state_; }
  bool Done() const { return state_ == State::Done; }
  bool Broken() const { return state_ == State::Broken; }
  std::uint64_t BodyLength() const { return bodyLength_; }
  std::vector<Header> TakeTrailers() { return std::move(trailers_); }

 private:
  void Data(std::uint64_t at, std::size_t n, std::vector<BodyPiece>& pieces);
  bool ChunkSizeLine(std::string_view text);

  State state_ = State::Idle;
  std::uint64_t message_ = 0;
  std::uint64_t left_ = 0;  // data bytes left in the body or the chunk
  std::uint64_t bodyLength_ = 0;
  std::uint64_t trailerBytes_ = 0;
  LineCollector line_;
  std::vector<Header> trailers_;
};

}  // namespace tapline::http
