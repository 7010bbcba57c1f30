// Where the programs under test were built. The paths are compiled into one source
// file only, so the other test objects do not depend on the build directory's
// location (and a fresh clone reuses them from the compiler cache).
#pragma once

namespace vantle::test {

const char* mixer_binary();  // vantle-mixer
const char* ctl_binary();    // vantle-ctl
const char* relay_binary();  // vantle-relay
const char* send_binary();   // vantle-send
const char* egress_binary(); // vantle-egress

}  // namespace vantle::test
