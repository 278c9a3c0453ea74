// Network conditions a relay run imposes on purpose, per direction: their values, the parsers of their
// command-line values, and the texts the log shows for them. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tapline::engine {

// One direction's conditions; 0 means none for every field.
struct DirectionConditions {
  std::uint32_t delayMs = 0;             // every block waits this long before it is forwarded
  std::uint32_t jitterMs = 0;            // a block waits up to this much longer, uniformly; order is kept
  std::uint64_t rateBytesPerSecond = 0;  // at most this many bytes per second
  std::uint64_t sliceBytes = 0;          // forwarded in pieces of at most this many bytes
  std::uint32_t slicePauseMs = 0;        // with this pause after each piece (only with sliceBytes)
  std::uint64_t cutAfter = 0;            // after this many bytes both streams end in order
  std::uint64_t resetAfter = 0;          // after this many bytes both connections are reset
  std::uint64_t stallAfter = 0;          // after this many bytes the direction stops, connections stay

  bool Any() const;
  bool operator==(const DirectionConditions&) const = default;
};

struct NetConditions {
  DirectionConditions toServer;  // what the client sends
  DirectionConditions toClient;  // what the server sends

  bool Any() const;
  bool operator==(const NetConditions&) const = default;
};

// What a threshold does once its bytes have been forwarded. When several thresholds are equal, the
// harshest wins: Reset, then Cut, then Stall.
enum class ConditionEvent { None, Cut, Reset, Stall };

enum class Toward { Server, Client };

// The most milliseconds a delay, a jitter or a slice pause takes: a minute is already far past any
// timeout a peer would keep a connection open for.
inline constexpr std::uint32_t kConditionMsLimit = 60000;
// The largest rate and slice: 1024M. Their token arithmetic is done in billionths of a byte, which keeps
// it exact and within 64 bits.
inline constexpr std::uint64_t kConditionRateLimit = std::uint64_t{1} << 30;

// What the value of a condition option must be, as a usage error says it ("-rate needs <this>"); null
// for an option that is not a condition.
//   -delay <ms>, -jitter <ms>, -rate <bytes per second>, -slice <bytes>[/<ms>], -cut-after <bytes>,
//   -reset-after <bytes>, -stall-after <bytes>
// Byte counts are digits with an optional suffix K (1024) or M (1048576), as the window's sizes count
// (32KB is 32768). One value applies to both directions; two separated by a comma are toward the Server,
// then toward the Client. 0 or an empty side is no condition on that side.
const char* ConditionOptionNeeds(const std::string& option);

// Sets the condition of `option` (one ConditionOptionNeeds knows) in both directions of `conditions`.
// Returns the usage error's first line ("-rate needs ... (got x)") when the value is not one the option
// takes; `conditions` is then unchanged.
std::optional<std::string> ParseConditionOption(const std::string& option, const std::string& value,
                                                NetConditions& conditions);

// The conditions in effect as one log line: "Conditions toward the Server: delay 100 ms, rate 500 KB/s;
// toward the Client: none".
std::string DescribeConditions(const NetConditions& conditions);

// The log line for a threshold reached: "Cut after 1,000,000 bytes toward the Client". `event` is not None.
std::string ConditionEventText(ConditionEvent event, std::uint64_t bytes, Toward toward);

}  // namespace tapline::engine
