// The command line's network-condition words as both front ends parse them: the values that reach
// RelayOptions in each direction (over the conditions already there, as the window's saved ones are), and
// the usage errors, word for word. The values' own grammar is tested in conditions_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/command_line.h"
#include "engine/help_text.h"

namespace tapline::engine {
namespace {

constexpr std::uint64_t K = 1024;
constexpr std::uint64_t M = 1024 * 1024;

std::vector<std::string> Args(std::vector<std::string> options) {
  std::vector<std::string> args = {"host", "80", "8080"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

TEST(CommandLineConditions, WordsReachRelayOptionsInEachDirection) {
  struct Case {
    std::vector<std::string> options;
    DirectionConditions toServer;
    DirectionConditions toClient;
  };
  const Case cases[] = {
      {{"-delay", "100"}, {.delayMs = 100}, {.delayMs = 100}},
      {{"-delay", "250,0"}, {.delayMs = 250}, {}},
      {{"-jitter", ",60000"}, {}, {.jitterMs = 60000}},
      {{"-rate", "1M,64K"}, {.rateBytesPerSecond = M}, {.rateBytesPerSecond = 64 * K}},
      {{"-rate", "1024M"}, {.rateBytesPerSecond = 1024 * M}, {.rateBytesPerSecond = 1024 * M}},
      {{"-slice", "100/10,"}, {.sliceBytes = 100, .slicePauseMs = 10}, {}},
      {{"-slice", "1K"}, {.sliceBytes = K}, {.sliceBytes = K}},
      {{"-cut-after", "0,64K"}, {}, {.cutAfter = 64 * K}},
      {{"-reset-after", "1M"}, {.resetAfter = M}, {.resetAfter = M}},
      {{"-stall-after", "5000,2K"}, {.stallAfter = 5000}, {.stallAfter = 2 * K}},
      // Several words add up; of one word given twice the last counts.
      {{"-rate", "1M", "-delay", "20,30", "-rate", "2M,"},
       {.delayMs = 20, .rateBytesPerSecond = 2 * M},
       {.delayMs = 30}},
      // Mixed with the other options, in any order.
      {{"-detail", "Low", "-stall-after", "1", "-keephost"}, {.stallAfter = 1}, {.stallAfter = 1}},
  };
  for (const Case& c : cases) {
    std::string given;
    for (const std::string& o : c.options) given += o + " ";
    SCOPED_TRACE(given);
    CommandLine line = ParseCommandLine(Args(c.options), "tapline-cli");
    RelayOptions options;
    line.ApplyTo(options);
    EXPECT_EQ(options.conditions.toServer, c.toServer);
    EXPECT_EQ(options.conditions.toClient, c.toClient);
  }
  // Without a word the run has none.
  RelayOptions none;
  ParseCommandLine(Args({"-detail", "Low"}), "tapline-cli").ApplyTo(none);
  EXPECT_FALSE(none.conditions.Any());
}

TEST(CommandLineConditions, AWordSetsItsOwnConditionOverTheSavedOnesAndLeavesTheOthers) {
  RelayOptions options;
  options.conditions.toServer = {.delayMs = 50, .rateBytesPerSecond = 10 * K};
  options.conditions.toClient = {.delayMs = 70, .stallAfter = 99};
  ParseCommandLine(Args({"-rate", "1M,0", "-stall-after", "0"}), "TAPLINE").ApplyTo(options);
  EXPECT_EQ(options.conditions.toServer, (DirectionConditions{.delayMs = 50, .rateBytesPerSecond = M}));
  EXPECT_EQ(options.conditions.toClient, (DirectionConditions{.delayMs = 70}));
}

TEST(CommandLineConditions, RefusedValuesAreUsageErrorsNamingTheArgument) {
  const std::string delay = "-delay needs milliseconds from 0 to 60000 such as 100 or 250,0";
  const std::string jitter = "-jitter needs milliseconds from 0 to 60000 such as 20 or 50,0";
  const std::string rate = "-rate needs bytes per second such as 500K or 1M,64K";
  const std::string slice = "-slice needs bytes and an optional pause in milliseconds such as 1K or 100/10,0";
  const std::string cut = "-cut-after needs bytes such as 1M or 0,64K";
  const std::string reset = "-reset-after needs bytes such as 1M or 0,64K";
  const std::string stall = "-stall-after needs bytes such as 1M or 0,64K";
  struct Case {
    std::vector<std::string> options;
    std::string problem;  // the first line; the usage follows
  };
  const Case cases[] = {
      {{"-delay"}, delay},
      {{"-delay", "60001"}, delay + " (got 60001)"},
      {{"-delay", "1.5"}, delay + " (got 1.5)"},
      {{"-jitter", "1,2,3"}, jitter + " (got 1,2,3)"},
      {{"-jitter", ""}, jitter + " (got )"},
      {{"-rate", "1G"}, rate + " (got 1G)"},
      {{"-rate", "1025M"}, rate + " (got 1025M)"},
      {{"-rate", "64k"}, rate + " (got 64k)"},
      {{"-rate", "-1"}, rate + " (got -1)"},  // a value that starts with "-" is still the value
      {{"-rate"}, rate},
      {{"-slice", "0/10"}, slice + " (got 0/10)"},
      {{"-slice", "100/"}, slice + " (got 100/)"},
      {{"-slice", "100/60001"}, slice + " (got 100/60001)"},
      {{"-cut-after", "1M,x"}, cut + " (got 1M,x)"},
      {{"-reset-after", " 1"}, reset + " (got  1)"},
      {{"-stall-after", "1\nUsage: forged"}, stall + " (got 1?Usage: forged)"},
      // A later refusal refuses the whole line, whatever came before.
      {{"-rate", "1M", "-delay", "x"}, delay + " (got x)"},
  };
  for (const std::string program : {"tapline-cli", "TAPLINE"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(program + " " + c.problem);
      try {
        ParseCommandLine(Args(c.options), program);
        ADD_FAILURE() << "accepted";
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), c.problem + "\n" + UsageText(program));
      }
    }
  }
}

TEST(CommandLineConditions, UsageAndHelpNameEveryWordAndItsValueIsNeverARequest) {
  const std::string usage = UsageText("tapline-cli");
  EXPECT_TRUE(usage.ends_with(" [-connect-timeout <seconds>] [-delay <ms>] [-jitter <ms>] [-rate <bytes/s>]"
                              " [-slice <bytes>[/<ms>]] [-cut-after <bytes>] [-reset-after <bytes>]"
                              " [-stall-after <bytes>]"))
      << usage;
  for (const char* word : {"-delay", "-jitter", "-rate", "-slice", "-cut-after", "-reset-after", "-stall-after"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(OptionTakesValue(word));
    EXPECT_NE(HelpText(false).find(std::string("\n  ") + word + " <"), std::string::npos);
    EXPECT_NE(HelpText(true).find(std::string("\n  ") + word + " <"), std::string::npos);
    // "--help" as a condition's value is that value (and then refused), not a request for help.
    EXPECT_EQ(FindInfoRequest(Args({word, "--help"})), InfoRequest::None);
  }
}

}  // namespace
}  // namespace tapline::engine
