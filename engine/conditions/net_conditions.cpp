/*
 * Turns the values of the network-condition options into NetConditions, and turns conditions and
 * threshold events back into log text. A value splits at its one comma into the side toward the
 * server and the side toward the client. ParserOf picks the option's parser, and both sides are
 * parsed into a copy that replaces the caller's conditions only when both succeed. Each option's
 * name and the wording its usage error quotes live together in one table.
 */
#include "engine/conditions/net_conditions.h"

#include <cassert>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "log/format_count.h"

namespace tapline::engine {

// The defaulted == compares every field, so any nonzero field counts as a condition.
bool DirectionConditions::Any() const { return *this != DirectionConditions{}; }

bool NetConditions::Any() const { return toServer.Any() || toClient.Any(); }

namespace {

struct ConditionOption {
  const char* name;
  const char* needs;
};
// Each name here needs a branch in ParserOf, which asserts that any name without one is
// -stall-after.
constexpr ConditionOption kConditionOptions[] = {
    {"-delay", "milliseconds from 0 to 60000 such as 100 or 250,0"},
    {"-jitter", "milliseconds from 0 to 60000 such as 20 or 50,0"},
    {"-rate", "bytes per second such as 500K or 1M,64K"},
    {"-slice", "bytes and an optional pause in milliseconds such as 1K or 100/10,0"},
    {"-cut-after", "bytes such as 1M or 0,64K"},
    {"-reset-after", "bytes such as 1M or 0,64K"},
    {"-stall-after", "bytes such as 1M or 0,64K"},
};

// Thresholds are counted against the relay's 64-bit signed byte counters.
constexpr std::uint64_t kThresholdLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Only digits that fill the whole text are taken: a leading sign or space, trailing characters
// ("12x") and a number past 64 bits each give nullopt, while "007" gives 7.
std::optional<std::uint64_t> Digits(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> Milliseconds(std::string_view text) {
  std::optional<std::uint64_t> value = Digits(text);
  if (!value || *value > kConditionMsLimit) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Digits with an optional K or M, up to `limit`.
std::optional<std::uint64_t> Bytes(std::string_view text, std::uint64_t limit) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'K' ? 1024 : 1024 * 1024;
    text.remove_suffix(1);
  }
  std::optional<std::uint64_t> value = Digits(text);
  // Comparing with limit / unit instead of multiplying first keeps the product from overflowing:
  // with the limit 2^30 and M, limit / unit is 1024, so "1024M" gives 2^30 and "1025M" is refused.
  if (!value || *value > limit / unit) return std::nullopt;
  return *value * unit;
}

// Fills one direction from one side of the value; an empty side is no condition.
using SideParser = std::function<bool(std::string_view side, DirectionConditions& into)>;

// An empty side writes 0, clearing what an earlier option set there; a refused side writes nothing
// and returns false.
SideParser MsField(std::uint32_t DirectionConditions::*field) {
  return [field](std::string_view side, DirectionConditions& into) {
    std::optional<std::uint32_t> ms = side.empty() ? std::optional<std::uint32_t>(0) : Milliseconds(side);
    if (ms) into.*field = *ms;
    return ms.has_value();
  };
}

SideParser BytesField(std::uint64_t DirectionConditions::*field, std::uint64_t limit) {
  return [field, limit](std::string_view side, DirectionConditions& into) {
    std::optional<std::uint64_t> bytes = side.empty() ? std::optional<std::uint64_t>(0) : Bytes(side, limit);
    if (bytes) into.*field = *bytes;
    return bytes.has_value();
  };
}

// Sets both slice fields together, so "1K" after "1K/10" drops the pause. "100/10" gives 100 bytes
// and 10 ms, while "/10" and "100/" fail in Bytes or Milliseconds.
bool SliceSide(std::string_view side, DirectionConditions& into) {
  std::optional<std::uint64_t> bytes = 0;
  std::optional<std::uint32_t> pause = 0;
  if (auto slash = side.find('/'); slash != std::string_view::npos) {
    bytes = Bytes(side.substr(0, slash), kConditionRateLimit);
    pause = Milliseconds(side.substr(slash + 1));
    if (bytes == 0u) return false;  // a pause between pieces of nothing
  } else if (!side.empty()) {
    bytes = Bytes(side, kConditionRateLimit);
  }
  if (!bytes || !pause) return false;
  into.sliceBytes = *bytes;
  into.slicePauseMs = *pause;
  return true;
}

SideParser ParserOf(const std::string& option) {
  if (option == "-delay") return MsField(&DirectionConditions::delayMs);
  if (option == "-jitter") return MsField(&DirectionConditions::jitterMs);
  if (option == "-rate") return BytesField(&DirectionConditions::rateBytesPerSecond, kConditionRateLimit);
  if (option == "-slice") return SliceSide;
  if (option == "-cut-after") return BytesField(&DirectionConditions::cutAfter, kThresholdLimit);
  if (option == "-reset-after") return BytesField(&DirectionConditions::resetAfter, kThresholdLimit);
  assert(option == "-stall-after");
  return BytesField(&DirectionConditions::stallAfter, kThresholdLimit);
}

// An argument as a usage error quotes it, as the command line does: control characters become "?".
std::string Shown(std::string text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 characters, from reading as negative and being
  // replaced; only bytes below 0x20 and 0x7F are.
  for (char& ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  }
  return text;
}

// Distinct from the parser Bytes by its single argument.
std::string Bytes(std::uint64_t count) { return log::FormatCount(static_cast<std::int64_t>(count)) + " bytes"; }

// Picks the largest unit that divides the rate exactly: 1048576 gives "1 MB/s", 512000 (500 *
// 1024) gives "500 KB/s", and 1000 falls through to a plain byte count.
std::string Rate(std::uint64_t perSecond) {
  if (perSecond % (1024 * 1024) == 0) return std::to_string(perSecond / (1024 * 1024)) + " MB/s";
  if (perSecond % 1024 == 0) return std::to_string(perSecond / 1024) + " KB/s";
  return log::FormatCount(static_cast<std::int64_t>(perSecond)) + " bytes/s";
}

// Lists only nonzero fields, in the struct's order; with none set the text is "none".
std::string Describe(const DirectionConditions& c) {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (c.delayMs) add("delay " + std::to_string(c.delayMs) + " ms");
  if (c.jitterMs) add("jitter " + std::to_string(c.jitterMs) + " ms");
  if (c.rateBytesPerSecond) add("rate " + Rate(c.rateBytesPerSecond));
  if (c.sliceBytes) {
    add("slices of " + Bytes(c.sliceBytes) +
        (c.slicePauseMs ? " " + std::to_string(c.slicePauseMs) + " ms apart" : std::string()));
  }
  if (c.cutAfter) add("cut after " + Bytes(c.cutAfter));
  if (c.resetAfter) add("reset after " + Bytes(c.resetAfter));
  if (c.stallAfter) add("stall after " + Bytes(c.stallAfter));
  return text.empty() ? "none" : text;
}

}  // namespace

const char* ConditionOptionNeeds(const std::string& option) {
  for (const ConditionOption& o : kConditionOptions) {
    if (option == o.name) return o.needs;
  }
  return nullptr;
}

std::optional<std::string> ParseConditionOption(const std::string& option, const std::string& value,
                                                NetConditions& conditions) {
  const char* needs = ConditionOptionNeeds(option);
  assert(needs != nullptr);
  std::string refused = option + " needs " + needs + " (got " + Shown(value) + ")";
  std::string_view text = value;
  std::size_t comma = text.find(',');
  // A wholly empty value and a second comma are refused. But "," alone clears the option both
  // ways, and ",64K" clears it toward the server and sets 64K toward the client.
  if (text.empty() || (comma != std::string_view::npos && text.find(',', comma + 1) != std::string_view::npos)) {
    return refused;
  }
  std::string_view toServer = text.substr(0, comma);
  // Without a comma, substr(0, npos) is the whole text, so each direction parses the same text.
  std::string_view toClient = comma == std::string_view::npos ? text : text.substr(comma + 1);
  SideParser parse = ParserOf(option);
  // Works on a copy, so a second side that fails after the first succeeded leaves the caller's
  // conditions as they were.
  NetConditions result = conditions;
  if (!parse(toServer, result.toServer) || !parse(toClient, result.toClient)) return refused;
  conditions = result;
  return std::nullopt;
}

std::string DescribeConditions(const NetConditions& conditions) {
  return "Conditions toward the Server: " + Describe(conditions.toServer) +
         "; toward the Client: " + Describe(conditions.toClient);
}

std::string ConditionEventText(ConditionEvent event, std::uint64_t bytes, Toward toward) {
  assert(event != ConditionEvent::None);
  // Stall, the remaining case, is worded "Stalled".
  const char* what = event == ConditionEvent::Cut ? "Cut" : event == ConditionEvent::Reset ? "Reset" : "Stalled";
  return std::string(what) + " after " + Bytes(bytes) + (toward == Toward::Server ? " toward the Server" : " toward the Client");
}

}  // namespace tapline::engine
