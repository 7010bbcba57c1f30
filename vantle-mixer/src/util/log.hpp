// Levelled logging to standard error, one logger per target ("vantle_mixer",
// "vantle_mixer::config", ...). Lines look like
//   [2026-12-11T11:42:38Z INFO  vantle_mixer] bye
// The filter comes from VANTLE_LOG ("info", "vantle_mixer::midi=debug,warn/pattern"),
// colour from VANTLE_LOG_STYLE ("auto", "always", "never"). When standard error is the
// journal (JOURNAL_STREAM names it), each line starts with its syslog priority ("<6>[...").
#pragma once

#include <spdlog/logger.h>

#include <string>
#include <string_view>

namespace vantle::log {

inline constexpr const char* kFilterVariable = "VANTLE_LOG";
inline constexpr const char* kStyleVariable = "VANTLE_LOG_STYLE";
// Set by systemd to "<device>:<inode>" of the journal stream it gives a service.
inline constexpr const char* kJournalVariable = "JOURNAL_STREAM";

// Reads the filter and style variables (setting the filter to "info" in the
// environment when absent), tells whether standard error is the journal, and installs
// the stderr sink. Main thread, at start (again after changing those, in tests).
void init_from_environment();

// The logger of a target; created on first use with the level the filter gives it.
// Any thread.
spdlog::logger& get(std::string_view target);

// The text with its control characters written as escapes ("\\n", "\\x1b", "\\u0085"),
// as every line is written: a name or a request from the network that holds a line
// feed or a terminal sequence cannot forge a line or drive the operator's terminal.
std::string escape_controls(std::string_view text);

// Flushes everything written so far (before the process ends abruptly).
void flush();

}  // namespace vantle::log
