/*
 * Hands out the paths of the programs under test, each taken from a compile-time macro.
 */
#include "support/programs.hpp"

namespace vantle::test {

const char* mixer_binary() { return VANTLE_MIXER_BIN; }
const char* ctl_binary() { return VANTLE_CTL_BIN; }
const char* relay_binary() { return VANTLE_RELAY_BIN; }
const char* send_binary() { return VANTLE_SEND_BIN; }
const char* egress_binary() { return VANTLE_EGRESS_BIN; }

}  // namespace vantle::test
