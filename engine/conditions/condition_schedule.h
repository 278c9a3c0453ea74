// When the bytes of one direction may be forwarded under its conditions (delay, jitter, rate, slices,
// thresholds). Driven by the time passed into every call, it never reads a clock or sleeps. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

#include "engine/conditions/net_conditions.h"

namespace tapline::engine {

// The relay keeps the bytes; the schedule keeps only how many were read when. Its caller:
//   on a read:         Accept(n, now)
//   to forward:        send at most Allowance(now) bytes in one send, then Forwarded(sent, now);
//                      Event() then tells whether a threshold was reached
//   after forwarding:  arm the loop's timer for NextWake(now), if any
class ConditionSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `seed` seeds the jitter: the jitter of a block is jitterMs * r / 2^32 (in whole microseconds), where
  // r is the next output of std::mt19937(seed); uniform from 0 to jitterMs and reproducible.
  ConditionSchedule(const DirectionConditions& conditions, std::uint32_t seed, TimePoint now);

  // A block of `bytes` read at `now`. It is released at now + delay + its jitter, but never before the
  // block read before it, so no block overtakes another. Blocks read at the same time are one block.
  void Accept(std::size_t bytes, TimePoint now);

  // How many bytes may go in one send now: released bytes, at most one slice, not past a threshold, and
  // only once the token bucket holds all of that (so a piece is never split by the rate).
  std::size_t Allowance(TimePoint now) const;

  // `bytes` (at most Allowance(now)) went out in one send: one piece, followed by the slice pause.
  void Forwarded(std::size_t bytes, TimePoint now);

  // When the loop's timer must fire for more bytes to go; none when nothing is held, a threshold has been
  // reached, or bytes may go now (then it is the socket that waits).
  std::optional<TimePoint> NextWake(TimePoint now) const;

  // The threshold reached: exactly when its bytes have been forwarded (at once if an update lowers it
  // below what has gone). Past it Allowance is 0.
  ConditionEvent Event() const;

  // New conditions, applied at once to what is held: release times are recomputed from each block's read
  // time and jitter draw; the bucket keeps its tokens up to its new size; a pause runs from the last piece.
  void Update(const DirectionConditions& conditions, TimePoint now);

  const DirectionConditions& Conditions() const { return conditions_; }
  std::uint64_t Held() const { return held_; }
  std::uint64_t ForwardedTotal() const { return forwarded_; }

 private:
  struct Block {
    TimePoint readAt;
    std::uint32_t draw;  // the jitter's random number
    TimePoint release;
    std::uint64_t bytes;
  };

  TimePoint OwnRelease(const Block& block) const;
  std::uint64_t BucketBytes() const;
  std::uint64_t TokensAt(TimePoint now) const;  // in billionths of a byte
  std::uint64_t Threshold() const;              // the lowest one, 0 for none
  std::uint64_t PieceLimit() const;             // what one send may take, without the release times

  DirectionConditions conditions_;
  std::mt19937 random_;
  std::deque<Block> blocks_;
  std::uint64_t held_ = 0;
  std::uint64_t forwarded_ = 0;
  std::uint64_t tokens_ = 0;  // billionths of a byte, as of refilledAt_
  TimePoint refilledAt_;
  std::optional<TimePoint> lastPiece_;  // when the last piece went, for the slice pause
};

}  // namespace tapline::engine
