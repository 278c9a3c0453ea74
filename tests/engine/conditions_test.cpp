// Network conditions: their command-line values and log lines, and the schedule of one direction driven
// by a fake clock as the relay's loop would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/conditions/condition_schedule.h"
#include "engine/conditions/net_conditions.h"

namespace tapline::engine {
namespace {

using TimePoint = ConditionSchedule::TimePoint;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The fake clock's start: any point will do, the schedule never reads a clock.
const TimePoint kStart = TimePoint{} + std::chrono::hours(5);

// Us turns a fake-clock time into microseconds after kStart, the unit a Send records; AtMs turns
// the millisecond offsets of reads and changes into fake-clock times.
std::int64_t Us(TimePoint at) { return std::chrono::duration_cast<microseconds>(at - kStart).count(); }
TimePoint AtMs(std::int64_t ms) { return kStart + milliseconds(ms); }

// One send of the caller: when (microseconds after the start), how many bytes, and the event after it.
struct Send {
  // Microseconds after kStart.
  std::int64_t us;
  std::size_t bytes;
  // Whatever the schedule's Event() reports right after this send; None unless the send reached a
  // threshold.
  ConditionEvent event = ConditionEvent::None;
  bool operator==(const Send&) const = default;
};
// gtest uses this to print a Send when a vector comparison fails.
void PrintTo(const Send& s, std::ostream* out) {
  *out << "{" << s.us << " us, " << s.bytes << " bytes, event " << static_cast<int>(s.event) << "}";
}

// At ms after the start, this many bytes are handed to the schedule's Accept.
struct Read {
  std::int64_t ms;
  std::size_t bytes;
};
// At ms after the start, the schedule's Update replaces its conditions with these.
struct Change {
  std::int64_t ms;
  DirectionConditions conditions;
};

// With both fields at 0 the driver wakes only when the schedule, a read or a change calls for it,
// and the socket takes everything allowed.
struct Driver {
  std::int64_t pollEveryUs = 0;      // wakes also at these intervals, as other socket events would
  std::size_t partialEvery = 0;      // every so many sends the socket takes only half what is allowed
};

// Drives a schedule as the relay's loop would: accepts the reads and applies the changes at their times,
// forwards what is allowed as soon as it is allowed (one send per Allowance), and otherwise waits for
// NextWake, the next read or change, or the next poll.
std::vector<Send> Drive(ConditionSchedule& schedule, const std::vector<Read>& reads, const std::vector<Change>& changes,
                        TimePoint end, Driver driver = {}) {
  std::vector<Send> sends;
  std::size_t read = 0;
  std::size_t change = 0;
  // Each pass handles one instant of fake time and then jumps straight to the earliest next wake,
  // read, change or poll, so no time passes between those points.
  for (TimePoint now = kStart; now <= end;) {
    // Changes due at an instant are applied before the reads of that same instant, so those reads
    // are accepted under the new conditions.
    for (; change < changes.size() && AtMs(changes[change].ms) <= now; ++change) {
      schedule.Update(changes[change].conditions, now);
    }
    for (; read < reads.size() && AtMs(reads[read].ms) <= now; ++read) schedule.Accept(reads[read].bytes, now);
    // One instant can allow several sends, so Allowance is asked again after each Forwarded: with
    // 100-byte slices and no pause, 350 bytes leave as 100, 100, 100 and 50, all at time 0.
    for (std::size_t allowed = schedule.Allowance(now); allowed > 0; allowed = schedule.Allowance(now)) {
      // With partialEvery = 3 the third, sixth and so on send takes half of what is allowed,
      // rounded up: 101 becomes 51, and 1 stays 1, so a send is never empty.
      bool partial = driver.partialEvery && sends.size() % driver.partialEvery == driver.partialEvery - 1;
      std::size_t taken = partial ? (allowed + 1) / 2 : allowed;
      schedule.Forwarded(taken, now);
      sends.push_back({Us(now), taken, schedule.Event()});
    }
    // nullopt means the schedule has nothing timed ahead, for example when it is empty or a
    // threshold has stopped it; then only a read, a change or a poll can wake it.
    std::optional<TimePoint> next = schedule.NextWake(now);
    if (next && *next <= now) {
      ADD_FAILURE() << "NextWake when nothing may go must lie ahead";
      break;
    }
    if (read < reads.size()) next = std::min(next.value_or(TimePoint::max()), AtMs(reads[read].ms));
    if (change < changes.size()) next = std::min(next.value_or(TimePoint::max()), AtMs(changes[change].ms));
    if (driver.pollEveryUs) next = std::min(next.value_or(TimePoint::max()), now + microseconds(driver.pollEveryUs));
    // No timed wake, no read or change left and no polling: the run is over. With polling the loop
    // ends instead when now passes end.
    if (!next) break;
    now = *next;
  }
  return sends;
}

// Converts milliseconds to the microseconds that expected sends are written in.
std::int64_t Ms(std::int64_t ms) { return ms * 1000; }

struct Scenario {
  const char* name;
  DirectionConditions conditions;
  std::vector<Read> reads;
  std::vector<Change> changes;
  std::vector<Send> expected;
  Driver driver = {};
};

void RunScenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The second argument is the seed, as the jitter test shows by passing its loop's seed in the
    // same place.
    ConditionSchedule schedule(s.conditions, 1, kStart);
    // Ten fake seconds is far past the last event of any scenario, so every send that can happen
    // is recorded.
    std::vector<Send> sends = Drive(schedule, s.reads, s.changes, AtMs(10'000), s.driver);
    EXPECT_EQ(sends, s.expected);
    std::size_t read = 0;
    std::size_t sent = 0;
    for (const Read& r : s.reads) read += r.bytes;
    for (const Send& x : sends) sent += x.bytes;
    // Bytes are neither made nor lost: in "cut inside a block" 1510 bytes are read and 1000 sent,
    // so 510 must still be held.
    EXPECT_EQ(schedule.ForwardedTotal(), sent);
    EXPECT_EQ(schedule.Held(), read - sent);
  }
}

TEST(ConditionsSchedule, BlocksLeaveInOrderWhenTheirDelayAndSlicesLetThem) {
  using E = ConditionEvent;
  // In "delay keeps the order", the 20 and 5 bytes read at 10 ms form one 25-byte block that
  // leaves at 110 ms. In "reset at a block's end", 600 + 400 reach 1000 exactly at the second
  // block's end, and the 300 read at 2 ms never leave. In "a delayed cut", the second 60 bytes
  // leave at 60 ms but only 40 of them fit under the 100-byte cut.
  RunScenarios({
      {"no conditions forward at once", {}, {{0, 500}, {3, 20}}, {}, {{0, 500}, {Ms(3), 20}}},
      {"delay keeps the order and the gaps; reads at one time are one block",
       {.delayMs = 100},
       {{0, 10}, {10, 20}, {10, 5}, {250, 7}},
       {},
       {{Ms(100), 10}, {Ms(110), 25}, {Ms(350), 7}}},
      {"slices without a pause", {.sliceBytes = 100}, {{0, 350}}, {}, {{0, 100}, {0, 100}, {0, 100}, {0, 50}}},
      {"slices with a pause after each piece",
       {.sliceBytes = 100, .slicePauseMs = 10},
       {{0, 350}},
       {},
       {{0, 100}, {Ms(10), 100}, {Ms(20), 100}, {Ms(30), 50}}},
      {"a pause also holds bytes read during it",
       {.sliceBytes = 100, .slicePauseMs = 10},
       {{0, 40}, {4, 40}},
       {},
       {{0, 40}, {Ms(10), 40}}},
      {"delay then slices", {.delayMs = 20, .sliceBytes = 100, .slicePauseMs = 10}, {{0, 250}}, {},
       {{Ms(20), 100}, {Ms(30), 100}, {Ms(40), 50}}},
      {"a rate below a slice waits for a whole piece, also when the caller comes early",
       {.rateBytesPerSecond = 1000, .sliceBytes = 100},
       {{0, 300}},
       {},
       {{0, 100}, {Ms(100), 100}, {Ms(200), 100}},
       {.pollEveryUs = 7'000}},
      {"cut inside a block", {.cutAfter = 1000}, {{0, 1500}, {5, 10}}, {}, {{0, 1000, E::Cut}}},
      {"reset at a block's end",
       {.resetAfter = 1000},
       {{0, 600}, {1, 400}, {2, 300}},
       {},
       {{0, 600}, {Ms(1), 400, E::Reset}}},
      {"stall inside a slice",
       {.sliceBytes = 300, .stallAfter = 1000},
       {{0, 2000}},
       {},
       {{0, 300}, {0, 300}, {0, 300}, {0, 100, E::Stall}}},
      {"equal thresholds: the reset wins", {.cutAfter = 500, .resetAfter = 500}, {{0, 800}}, {}, {{0, 500, E::Reset}}},
      {"the lowest threshold acts first", {.cutAfter = 800, .stallAfter = 500}, {{0, 900}}, {}, {{0, 500, E::Stall}}},
      {"a delayed cut counts only what left",
       {.delayMs = 50, .cutAfter = 100},
       {{0, 60}, {10, 60}},
       {},
       {{Ms(50), 60}, {Ms(60), 40, E::Cut}}},
  });
}

TEST(ConditionsSchedule, UpdatesApplyAtOnceToWhatIsHeld) {
  using E = ConditionEvent;
  // A delay is counted from the block's read time: with 200 ms changed to 20 ms at 50 ms, the
  // block is already due and goes at 50 ms, while 10 ms changed to 100 ms at 5 ms moves it to 100
  // ms. An Update replaces the whole set, so the rate change at 15 ms also drops the delay: the
  // 300 bytes read at 20 ms leave as 100 at once and then 100 every 20 ms, the time 100 bytes take
  // at 5000 bytes/s.
  RunScenarios({
      {"a shorter delay releases a held block at once",
       {.delayMs = 200},
       {{0, 100}},
       {{50, {.delayMs = 20}}},
       {{Ms(50), 100}}},
      {"a longer delay holds a block due sooner", {.delayMs = 10}, {{0, 100}}, {{5, {.delayMs = 100}}}, {{Ms(100), 100}}},
      {"a longer pause runs from the last piece",
       {.sliceBytes = 100, .slicePauseMs = 100},
       {{0, 200}},
       {{10, {.sliceBytes = 100, .slicePauseMs = 300}}},
       {{0, 100}, {Ms(300), 100}}},
      {"a stall lifted lets the rest go", {.stallAfter = 500}, {{0, 800}}, {{10, {}}}, {{0, 500, E::Stall}, {Ms(10), 300}}},
      {"a rate turned on mid-stream starts from a full bucket",
       {.delayMs = 10},
       {{0, 100}, {20, 300}},
       {{15, {.rateBytesPerSecond = 5000}}},
       {{Ms(10), 100}, {Ms(20), 100}, {Ms(40), 100}, {Ms(60), 100}}},
  });
}

// A threshold lowered below what has already gone acts at once, with no send to report it.
TEST(ConditionsSchedule, ALoweredThresholdStopsEverythingHeld) {
  ConditionSchedule schedule({}, 1, kStart);
  schedule.Accept(600, kStart);
  // With no conditions, all 600 bytes are allowed and forwarded at once.
  schedule.Forwarded(schedule.Allowance(kStart), kStart);
  schedule.Accept(100, AtMs(1));
  // The new cut of 500 lies below the 600 bytes already gone, so the schedule stops immediately:
  // no allowance, no wake, and the 100 bytes read at 1 ms stay held.
  schedule.Update({.cutAfter = 500}, AtMs(2));
  EXPECT_EQ(schedule.Event(), ConditionEvent::Cut);
  EXPECT_EQ(schedule.Allowance(AtMs(3)), 0u);
  EXPECT_EQ(schedule.NextWake(AtMs(3)), std::nullopt);
  EXPECT_EQ(schedule.Held(), 100u);
}

// Each block leaves at its read time + delay + its documented jitter draw, or with the block before it when
// that one leaves later: over many seeds, and with blocks read faster than the jitter so that a later
// block's own time often falls before its predecessor's.
TEST(ConditionsSchedule, JitterVariesTheDelayButNeverLetsABlockOvertakeAnother) {
  constexpr std::uint32_t kDelayMs = 30;
  constexpr std::uint32_t kJitterMs = 50;
  std::int64_t heldBack = 0;
  std::int64_t shortest = INT64_MAX;
  std::int64_t longest = 0;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 draws(seed);
    std::minstd_rand sizes(seed);
    std::vector<Read> reads;
    std::vector<Send> expected;
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i < 40; ++i) {
      // A read every 7 ms, well inside the 50 ms jitter range, of 1 to 3000 bytes.
      Read r{i * 7, 1 + sizes() % 3000};
      reads.push_back(r);
      // Scales a 32-bit draw into [0, 50000) microseconds; because the expected sends must match
      // exactly, the schedule's own draw for this seed has to give the same value.
      std::int64_t jitterUs = static_cast<std::int64_t>((std::uint64_t{kJitterMs} * 1000 * draws()) >> 32);
      std::int64_t own = Ms(r.ms + kDelayMs) + jitterUs;
      shortest = std::min(shortest, own - Ms(r.ms));
      longest = std::max(longest, own - Ms(r.ms));
      // previous is the latest departure so far: if A is due at 80000 us and the next block B at
      // 65000 us, B waits for A and leaves at 80000 us.
      if (own < previous) ++heldBack;
      previous = std::max(previous, own);
      // Blocks that leave at the same microsecond come out of one Allowance, so their bytes are
      // expected as a single send.
      if (!expected.empty() && expected.back().us == previous) {
        expected.back().bytes += r.bytes;
      } else {
        expected.push_back({previous, r.bytes});
      }
    }
    ConditionSchedule schedule({.delayMs = kDelayMs, .jitterMs = kJitterMs}, seed, kStart);
    ASSERT_EQ(Drive(schedule, reads, {}, AtMs(10'000)), expected);
  }
  // 200 seeds of 40 blocks give 8000 blocks; more than 1000 of them held back shows that blocks
  // really do overtake each other's own times. The bounds below check that the draws reach within
  // a millisecond of both ends of the range and never go past the top.
  EXPECT_GT(heldBack, 1000) << "the scenario must make later blocks wait for earlier ones";
  EXPECT_LT(shortest, Ms(kDelayMs) + 1000);
  EXPECT_GT(longest, Ms(kDelayMs + kJitterMs) - 1000);
  EXPECT_LE(longest, Ms(kDelayMs + kJitterMs));
}

// Any second of a long transfer, past the first, carries the rate within 5 %, also when the caller comes
// at other times and the socket sometimes takes only part of what is allowed.
TEST(ConditionsSchedule, RateHoldsWithinFivePercentOverEverySecond) {
  struct RateCase {
    std::uint64_t rate;
    Driver driver;
  };
  const RateCase cases[] = {
      {1024, {}},
      {1024, {.pollEveryUs = 7'000, .partialEvery = 3}},
      {500 * 1024, {}},
      {500 * 1024, {.pollEveryUs = 3'100, .partialEvery = 4}},
      {10 * 1024 * 1024, {}},
      {10 * 1024 * 1024, {.pollEveryUs = 1'300, .partialEvery = 2}},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " bytes/s, poll " << c.driver.pollEveryUs << " us, partial every "
                                    << c.driver.partialEvery);
    constexpr std::int64_t kSeconds = 6;
    ConditionSchedule schedule({.rateBytesPerSecond = c.rate}, 1, kStart);
    // More than the run can forward, read in blocks through the run.
    std::vector<Read> reads;
    // A full second's worth of bytes arrives every 250 ms, four times what the rate lets through,
    // so the schedule always has something waiting to send.
    for (std::int64_t ms = 0; ms < kSeconds * 1000; ms += 250) reads.push_back({ms, c.rate});
    std::vector<Send> sends = Drive(schedule, reads, {}, AtMs(kSeconds * 1000), c.driver);
    ASSERT_GT(sends.size(), 100u);
    auto window = [&](std::int64_t from) {  // bytes sent in [from, from + 1 s)
      std::uint64_t total = 0;
      for (const Send& s : sends) total += s.us >= from && s.us < from + Ms(1000) ? s.bytes : 0;
      return total;
    };
    // Windows starting at every send and just after every send: a window's sum changes only there.
    for (const Send& s : sends) {
      for (std::int64_t from : {s.us, s.us + 1}) {
        // Only windows that lie wholly between 1 s and the end of the 6-second run are measured.
        if (from < Ms(1000) || from + Ms(1000) > Ms(kSeconds * 1000)) continue;
        std::uint64_t total = window(from);
        // For 1024 bytes/s the integer bounds are 972 and 1075 bytes.
        ASSERT_GE(total, c.rate * 95 / 100) << "window from " << from << " us";
        ASSERT_LE(total, c.rate * 105 / 100) << "window from " << from << " us";
      }
    }
  }
}

struct ParseCase {
  const char* option;
  const char* value;
  DirectionConditions toServer;
  DirectionConditions toClient;
};

TEST(ConditionsParse, ValuesSetTheirConditionOnBothSidesOrEachSide) {
  // Parsed over a delay already given, which only -delay changes.
  const ParseCase cases[] = {
      {"-delay", "100", {.delayMs = 100}, {.delayMs = 100}},
      {"-delay", "250,0", {.delayMs = 250}, {}},
      {"-delay", "60000", {.delayMs = 60000}, {.delayMs = 60000}},
      {"-jitter", ",50", {.delayMs = 1}, {.delayMs = 2, .jitterMs = 50}},
      {"-rate", "1M,64K", {.delayMs = 1, .rateBytesPerSecond = 1048576}, {.delayMs = 2, .rateBytesPerSecond = 65536}},
      {"-rate", "1500,1024M", {.delayMs = 1, .rateBytesPerSecond = 1500}, {.delayMs = 2, .rateBytesPerSecond = 1u << 30}},
      {"-slice", "100/10,1K", {.delayMs = 1, .sliceBytes = 100, .slicePauseMs = 10}, {.delayMs = 2, .sliceBytes = 1024}},
      {"-cut-after", "1000000", {.delayMs = 1, .cutAfter = 1000000}, {.delayMs = 2, .cutAfter = 1000000}},
      {"-reset-after", "0,64K", {.delayMs = 1}, {.delayMs = 2, .resetAfter = 65536}},
      {"-stall-after", "2M,", {.delayMs = 1, .stallAfter = 2097152}, {.delayMs = 2}},
      {"-stall-after", ",", {.delayMs = 1}, {.delayMs = 2}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option << " " << c.value);
    // Distinct starting delays of 1 and 2 show which side each value reached and that fields other
    // than the one parsed stay as they were; -delay 250,0 overwrites both, setting the Client's
    // delay to 0.
    NetConditions conditions{{.delayMs = 1}, {.delayMs = 2}};
    // nullopt means the value was accepted.
    EXPECT_EQ(ParseConditionOption(c.option, c.value, conditions), std::nullopt);
    EXPECT_EQ(conditions, (NetConditions{c.toServer, c.toClient}));
  }
}

TEST(ConditionsParse, RefusedValuesSayWhatTheOptionNeedsAndChangeNothing) {
  const std::string ms = " needs milliseconds from 0 to 60000 such as ";
  const std::string bytes = " needs bytes such as 1M or 0,64K (got ";
  const std::string rate = "-rate needs bytes per second such as 500K or 1M,64K (got ";
  const std::string slice = "-slice needs bytes and an optional pause in milliseconds such as 1K or 100/10,0 (got ";
  struct Refused {
    const char* option;
    const char* value;
    std::string message;
  };
  const Refused cases[] = {
      {"-delay", "x", "-delay" + ms + "100 or 250,0 (got x)"},
      {"-delay", "60001", "-delay" + ms + "100 or 250,0 (got 60001)"},
      {"-jitter", "10ms", "-jitter" + ms + "20 or 50,0 (got 10ms)"},
      {"-rate", "1.5M", rate + "1.5M)"},
      {"-rate", "500k", rate + "500k)"},
      {"-rate", "1025M", rate + "1025M)"},
      {"-rate", "1,2,3", rate + "1,2,3)"},
      {"-rate", "", rate + ")"},
      {"-rate", "+5", rate + "+5)"},
      {"-slice", "0/10", slice + "0/10)"},
      {"-slice", "100/", slice + "100/)"},
      {"-slice", "/10", slice + "/10)"},
      {"-slice", "100/60001", slice + "100/60001)"},
      {"-cut-after", "K", "-cut-after" + bytes + "K)"},
      {"-cut-after", "99999999999999999999", "-cut-after" + bytes + "99999999999999999999)"},
      {"-stall-after", "1\n2", "-stall-after" + bytes + "1?2)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option << " " << c.value);
    // Even a value whose first part would parse, such as 1,2,3, leaves both sides exactly as they
    // were.
    NetConditions conditions{{.delayMs = 1}, {.delayMs = 2}};
    EXPECT_EQ(ParseConditionOption(c.option, c.value, conditions), c.message);
    EXPECT_EQ(conditions, (NetConditions{{.delayMs = 1}, {.delayMs = 2}}));
    // The message up to " (got" is the option, " needs " and the text ConditionOptionNeeds returns
    // for it.
    EXPECT_EQ(std::string(c.option) + " needs " + ConditionOptionNeeds(c.option), c.message.substr(0, c.message.find(" (got")));
  }
  // nullptr for an option that is not a condition, and for "-Delay" too, since the match is
  // case-sensitive.
  EXPECT_EQ(ConditionOptionNeeds("-file"), nullptr);
  EXPECT_EQ(ConditionOptionNeeds("-Delay"), nullptr);
}

TEST(ConditionsText, LogLinesNameTheConditionsAndTheThresholdReached) {
  // Rates that are whole multiples of 1024 are shown in KB/s or MB/s, others in bytes/s; counts
  // above 999 take thousands separators.
  EXPECT_EQ(DescribeConditions({{.delayMs = 100, .rateBytesPerSecond = 500 * 1024}, {}}),
            "Conditions toward the Server: delay 100 ms, rate 500 KB/s; toward the Client: none");
  EXPECT_EQ(DescribeConditions({{.jitterMs = 20, .rateBytesPerSecond = 1500, .sliceBytes = 1460},
                                {.rateBytesPerSecond = 2 * 1024 * 1024,
                                 .sliceBytes = 100,
                                 .slicePauseMs = 10,
                                 .cutAfter = 1000000,
                                 .resetAfter = 2048,
                                 .stallAfter = 5}}),
            "Conditions toward the Server: jitter 20 ms, rate 1,500 bytes/s, slices of 1,460 bytes; toward the "
            "Client: rate 2 MB/s, slices of 100 bytes 10 ms apart, cut after 1,000,000 bytes, reset after 2,048 "
            "bytes, stall after 5 bytes");
  // An event line names the threshold, its byte count with separators, and the direction.
  EXPECT_EQ(ConditionEventText(ConditionEvent::Cut, 1000000, Toward::Client), "Cut after 1,000,000 bytes toward the Client");
  EXPECT_EQ(ConditionEventText(ConditionEvent::Reset, 65536, Toward::Server), "Reset after 65,536 bytes toward the Server");
  EXPECT_EQ(ConditionEventText(ConditionEvent::Stall, 7, Toward::Client), "Stalled after 7 bytes toward the Client");
}

}  // namespace
}  // namespace tapline::engine
