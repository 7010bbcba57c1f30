// What every operator tool says the same way: its name before each line on standard
// error, the exit statuses, usage errors, warnings and progress lines.
#pragma once

#include <string>

namespace vantle::tools {

constexpr int kFailure = 1;     // a local failure, or the mixer refused or did not answer
constexpr int kUsageError = 2;  // the command line was wrong

// Set once at the start of main(); every line below starts with it.
void set_program_name(const char* name);
const char* program_name();

// "NAME: MESSAGE" and a pointer to --help on standard error; returns kUsageError.
int usage_error(const std::string& message);

// "NAME: MESSAGE" on standard error; returns kFailure.
int failure(const std::string& message);

// "NAME: warning: ..." on standard error.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One progress line on standard error, when `enabled` (reports on standard output
// stay clean for scripts).
void progress(bool enabled, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "NAME: MESSAGE" on standard error, when `enabled`: the progress of a long-running
// tool whose lines end up in a journal beside other programs'.
void inform(bool enabled, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The usage error text for an OPTION that wants HOST:PORT and got `given`.
std::string host_port_expected(const std::string& option, const std::string& given);

}  // namespace vantle::tools
