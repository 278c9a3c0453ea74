#include "engine/conditions/condition_schedule.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace tapline::engine {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t kNano = 1'000'000'000;

// The most blocks held apart. A relay reading faster than this many blocks per delay has its newest ones
// merged: the merged block waits as long as the later of its parts, so no byte leaves early.
constexpr std::size_t kMaxBlocks = 1024;

ConditionSchedule::TimePoint After(ConditionSchedule::TimePoint from, nanoseconds span) {
  return from + std::chrono::ceil<ConditionSchedule::TimePoint::duration>(span);
}

}  // namespace

ConditionSchedule::ConditionSchedule(const DirectionConditions& conditions, std::uint32_t seed, TimePoint now)
    : conditions_(conditions), random_(seed), refilledAt_(now) {
  if (conditions_.rateBytesPerSecond) tokens_ = BucketBytes() * kNano;
}

ConditionSchedule::TimePoint ConditionSchedule::OwnRelease(const Block& block) const {
  // jitterMs * 1000 fits 26 bits, so the product with the 32-bit draw fits 64.
  std::uint64_t jitterUs = (std::uint64_t{conditions_.jitterMs} * 1000 * block.draw) >> 32;
  return block.readAt + milliseconds(conditions_.delayMs) + microseconds(jitterUs);
}

// The bucket holds 20 ms of the rate: any second then carries at most 2 % more than the rate (the bucket
// on top of the second's own tokens) and, with a caller that comes at NextWake, at most one bucket less,
// while the caller is woken about 50 times a second. A slice larger than that sets the bucket instead, so
// a piece is never split by the rate; the rate is then off by at most one slice over a second.
std::uint64_t ConditionSchedule::BucketBytes() const {
  return std::max({conditions_.sliceBytes, conditions_.rateBytesPerSecond / 50, std::uint64_t{1}});
}

std::uint64_t ConditionSchedule::TokensAt(TimePoint now) const {
  const std::uint64_t rate = conditions_.rateBytesPerSecond;
  const std::uint64_t full = BucketBytes() * kNano;
  if (rate == 0 || tokens_ >= full || now <= refilledAt_) return std::min(tokens_, full);
  auto elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(now - refilledAt_).count());
  std::uint64_t fill = (full - tokens_ + rate - 1) / rate;  // nanoseconds until full
  return elapsed >= fill ? full : tokens_ + rate * elapsed;
}

std::uint64_t ConditionSchedule::Threshold() const {
  std::uint64_t lowest = 0;
  for (std::uint64_t t : {conditions_.cutAfter, conditions_.resetAfter, conditions_.stallAfter}) {
    if (t && (lowest == 0 || t < lowest)) lowest = t;
  }
  return lowest;
}

std::uint64_t ConditionSchedule::PieceLimit() const {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (std::uint64_t threshold = Threshold()) limit = threshold > forwarded_ ? threshold - forwarded_ : 0;
  if (conditions_.sliceBytes) limit = std::min(limit, conditions_.sliceBytes);
  if (conditions_.rateBytesPerSecond) limit = std::min(limit, BucketBytes());
  return limit;
}

ConditionEvent ConditionSchedule::Event() const {
  std::uint64_t threshold = Threshold();
  if (threshold == 0 || forwarded_ < threshold) return ConditionEvent::None;
  if (conditions_.resetAfter == threshold) return ConditionEvent::Reset;
  if (conditions_.cutAfter == threshold) return ConditionEvent::Cut;
  return ConditionEvent::Stall;
}

void ConditionSchedule::Accept(std::size_t bytes, TimePoint now) {
  if (bytes == 0) return;
  held_ += bytes;
  if (!blocks_.empty() && blocks_.back().readAt == now) {
    blocks_.back().bytes += bytes;
    return;
  }
  Block block{now, static_cast<std::uint32_t>(random_()), {}, bytes};
  block.release = OwnRelease(block);
  if (blocks_.empty()) {
    blocks_.push_back(block);
    return;
  }
  Block& last = blocks_.back();
  block.release = std::max(block.release, last.release);
  if (blocks_.size() < kMaxBlocks) {
    blocks_.push_back(block);
    return;
  }
  last.readAt = now;
  last.draw = std::max(last.draw, block.draw);
  last.release = block.release;
  last.bytes += bytes;
}

std::size_t ConditionSchedule::Allowance(TimePoint now) const {
  if (blocks_.empty() || Event() != ConditionEvent::None) return 0;
  if (conditions_.sliceBytes && lastPiece_ && now < *lastPiece_ + milliseconds(conditions_.slicePauseMs)) return 0;
  const std::uint64_t limit = PieceLimit();
  std::uint64_t released = 0;
  for (const Block& block : blocks_) {
    if (block.release > now || released >= limit) break;
    released += block.bytes;
  }
  std::uint64_t want = std::min(released, limit);
  if (conditions_.rateBytesPerSecond && TokensAt(now) < want * kNano) return 0;
  return static_cast<std::size_t>(want);
}

void ConditionSchedule::Forwarded(std::size_t bytes, TimePoint now) {
  if (bytes == 0) return;
  assert(bytes <= Allowance(now));
  if (conditions_.rateBytesPerSecond) {
    tokens_ = TokensAt(now) - bytes * kNano;
    refilledAt_ = now;
  }
  held_ -= bytes;
  forwarded_ += bytes;
  for (std::uint64_t left = bytes; left > 0;) {
    assert(!blocks_.empty());
    Block& front = blocks_.front();
    std::uint64_t taken = std::min(left, front.bytes);
    front.bytes -= taken;
    left -= taken;
    if (front.bytes == 0) blocks_.pop_front();
  }
  lastPiece_ = now;
}

std::optional<ConditionSchedule::TimePoint> ConditionSchedule::NextWake(TimePoint now) const {
  if (blocks_.empty() || Event() != ConditionEvent::None || Allowance(now) > 0) return std::nullopt;
  TimePoint at = std::max(now, blocks_.front().release);
  if (conditions_.sliceBytes && lastPiece_) at = std::max(at, *lastPiece_ + milliseconds(conditions_.slicePauseMs));
  const std::uint64_t limit = PieceLimit();
  std::uint64_t released = 0;
  std::size_t next = 0;
  auto releaseUpTo = [&](TimePoint t) {
    for (; next < blocks_.size() && blocks_[next].release <= t && released < limit; ++next) {
      released += blocks_[next].bytes;
    }
  };
  releaseUpTo(at);
  if (conditions_.rateBytesPerSecond == 0) return at;
  // A later time may release more, and a larger piece waits for more tokens: each turn moves on to the
  // time the tokens cover what is released, until they cover it at that time.
  for (;;) {
    std::uint64_t want = std::min(released, limit) * kNano;
    TimePoint covered = refilledAt_;
    if (tokens_ < want) {
      covered = After(refilledAt_, nanoseconds((want - tokens_ + conditions_.rateBytesPerSecond - 1) /
                                               conditions_.rateBytesPerSecond));
    }
    if (covered <= at) return at;
    at = covered;
    releaseUpTo(at);
  }
}

void ConditionSchedule::Update(const DirectionConditions& conditions, TimePoint now) {
  const bool rateWasOff = conditions_.rateBytesPerSecond == 0;
  const std::uint64_t tokens = TokensAt(now);
  conditions_ = conditions;
  if (conditions_.rateBytesPerSecond) {
    tokens_ = rateWasOff ? BucketBytes() * kNano : std::min(tokens, BucketBytes() * kNano);
    refilledAt_ = now;
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    blocks_[i].release = OwnRelease(blocks_[i]);
    if (i > 0) blocks_[i].release = std::max(blocks_[i].release, blocks_[i - 1].release);
  }
}

}  // namespace tapline::engine
