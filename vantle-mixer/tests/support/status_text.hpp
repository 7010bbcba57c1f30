// A `Status` as the text a log line shows it, "" when the step worked: a test then
// compares a whole outcome with one expected text.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vantle::test {

inline std::string text_of(const Status& status) { return status ? status->joined() : std::string(); }

}  // namespace vantle::test
