/*
 * Holds the table of the seven condition words and writes a direction's condition values back as
 * the text their options take. SideText picks the field of DirectionConditions named by the option
 * word and writes it, giving an empty string for zero. ValueText joins the two directions, toward
 * the server first, and puts "0" where a side is empty. Byte counts are written with M or K when
 * they are whole multiples of one.
 */
#include "shell/condition_values.h"

#include <cassert>
#include <cstdint>

namespace tapline::shell {

namespace {

constexpr ConditionWord kWords[] = {
    {"-delay", "Condition Delay", "&Delay (ms):", "Delay",
     "Every block waits this many milliseconds before it is forwarded (0 to 60000); empty for none"},
    {"-jitter", "Condition Jitter", "&Jitter (ms):", "Jitter",
     "Every block waits up to this many milliseconds longer, at random; the order is kept (0 to 60000)"},
    {"-rate", "Condition Rate", "&Rate (bytes/s):", "Rate",
     "At most this many bytes per second, such as 500K or 1M (K is 1024, M is 1048576; up to 1024M)"},
    {"-slice", "Condition Slice", "&Slices (bytes[/ms]):", "Slice",
     "Forwarded in pieces of at most this many bytes, with an optional pause after each: 1K or 100/10"},
    {"-cut-after", "Condition Cut After", "C&ut after (bytes):", "CutAfter",
     "Once this many bytes went this way, both streams end in order (FIN both ways)"},
    {"-reset-after", "Condition Reset After", "R&eset after (bytes):", "ResetAfter",
     "Once this many bytes went this way, both connections are reset (RST both ways)"},
    {"-stall-after", "Condition Stall After", "S&tall after (bytes):", "StallAfter",
     "Once this many bytes went this way, nothing more goes this way; the connections stay open"},
};

// A byte count as the options write it: with M or K when it is a whole number of them.
std::string ByteText(std::uint64_t bytes) {
  // M is tried first, so 2097152 gives "2M" rather than "2048K"; 3072 gives "3K", and 1536, not a
  // multiple of 1024, stays "1536". Zero would give "0M", so the callers deal with zero first.
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + "M";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + "K";
  return std::to_string(bytes);
}

// Zero means the condition is off, so it is written as nothing.
std::string MsText(std::uint32_t ms) { return ms == 0 ? std::string() : std::to_string(ms); }
std::string BytesText(std::uint64_t bytes) { return bytes == 0 ? std::string() : ByteText(bytes); }

}  // namespace

std::span<const ConditionWord> ConditionWords() { return kWords; }

std::string SideText(const std::string& option, const engine::DirectionConditions& side) {
  if (option == "-delay") return MsText(side.delayMs);
  if (option == "-jitter") return MsText(side.jitterMs);
  if (option == "-rate") return BytesText(side.rateBytesPerSecond);
  if (option == "-slice") {
    if (side.sliceBytes == 0) return std::string();
    // The pause is added only when it is set: 100 bytes with 10 ms gives "100/10", and 1024 bytes
    // with no pause gives "1K".
    return ByteText(side.sliceBytes) + (side.slicePauseMs ? "/" + std::to_string(side.slicePauseMs) : std::string());
  }
  if (option == "-cut-after") return BytesText(side.cutAfter);
  if (option == "-reset-after") return BytesText(side.resetAfter);
  assert(option == "-stall-after");
  return BytesText(side.stallAfter);
}

std::string ValueText(const std::string& option, const engine::NetConditions& conditions) {
  auto side = [&](const engine::DirectionConditions& d) {
    std::string text = SideText(option, d);
    // An empty side becomes "0": a rate of 1048576 toward the server and none toward the client
    // gives "1M,0".
    return text.empty() ? std::string("0") : text;
  };
  return side(conditions.toServer) + "," + side(conditions.toClient);
}

}  // namespace tapline::shell
