// Checking that a change took effect: the mixer answers most changes with nothing at
// all, so vantle-ctl reads the live state back and compares the value it changed.
#pragma once

#include <optional>
#include <string>

#include "util/json.hpp"

namespace vantle::ctl {

enum class Confirmation {
  kNone,     // not a change, or one vantle-ctl leaves unchecked (relay heartbeat and bye)
  kHandled,  // the mixer shows no trace of it (relay assignments, delays, JACK wiring):
             // only that it handled the request is checked
  kState,    // the live state shows the value: it is read back and compared
};

Confirmation confirmation_of(const std::string& op);

// Why the state does not show the change `request` asked for; nothing when it does.
// `config` is the mixer's "config" reply (its channel ids name the state's rows),
// `state` its "state" reply. Floats are compared allowing for their rounding.
std::optional<std::string> unconfirmed(const json::Json& request, const json::Json& config, const json::Json& state);

}  // namespace vantle::ctl
