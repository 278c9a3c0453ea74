// The network conditions' words as the window keeps them: each word of the command line (-delay, -rate,
// ...) with its key in the saved settings and its row in the Network Conditions dialog, and a direction's
// value of a word written back as the word takes it. The values are read with ParseConditionOption
// everywhere, so the settings and the dialog take exactly what the command line takes. Pure; any thread.
#pragma once

#include <span>
#include <string>

#include "engine/conditions/net_conditions.h"

namespace tapline::shell {

struct ConditionWord {
  const char* option;   // the command line's word, "-rate"
  const char* key;      // its key in the saved settings, "Condition Rate"
  const char* label;    // its row in the dialog, "&Rate:"
  const char* name;     // its object names in the dialog, "Rate" ("EditRateToServer", "EditRateToClient")
  const char* hint;     // what its fields take, as a tool tip
};

// The seven words in the order of --help.
std::span<const ConditionWord> ConditionWords();

// One direction's value of `option` as the option takes it ("1M", "250", "100/10"); "" when that
// direction has none of it. ParseConditionOption(option, SideText(...)) gives the same value back.
std::string SideText(const std::string& option, const engine::DirectionConditions& side);

// Both directions' values of `option` as the command line and the settings take them: "<toward the
// Server>,<toward the Client>", "0" for a side without it ("1M,64K", "100,0", "0,0").
std::string ValueText(const std::string& option, const engine::NetConditions& conditions);

}  // namespace tapline::shell
