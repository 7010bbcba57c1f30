/*
 * Writes the tools' messages to standard error, each line led by the name held in one file-level
 * pointer, and returns the exit status that goes with a usage error or a failure. set_program_name
 * stores the pointer it is given and does not copy the text, so that text must outlive every later
 * message.
 */
#include "program.hpp"

#include <cstdarg>
#include <cstdio>
#include <iostream>

namespace vantle::tools {

namespace {

// Used until set_program_name runs, so a message written before that still carries a name.
const char* g_program = "vantle";

}  // namespace

void set_program_name(const char* name) { g_program = name; }

const char* program_name() { return g_program; }

int usage_error(const std::string& message) {
  std::cerr << g_program << ": " << message << "\nRun with --help for more information.\n";
  return kUsageError;
}

int failure(const std::string& message) {
  std::cerr << g_program << ": " << message << "\n";
  return kFailure;
}

namespace {

// One line on standard error: `lead`, the formatted message, a line feed.
void line_to_stderr(const std::string& lead, const char* format, std::va_list args) {
  std::fputs(lead.c_str(), stderr);
  // Consumes the caller's va_list, so each va_start in the callers is paired with exactly one call
  // here and then va_end.
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void warn(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  line_to_stderr(std::string(g_program) + ": warning: ", format, args);
  va_end(args);
}

void inform(bool enabled, const char* format, ...) {
  if (!enabled) return;
  std::va_list args;
  va_start(args, format);
  line_to_stderr(std::string(g_program) + ": ", format, args);
  va_end(args);
}

void progress(bool enabled, const char* format, ...) {
  if (!enabled) return;
  std::va_list args;
  va_start(args, format);
  // Unlike inform, no program name leads this line; it is only the formatted text.
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::string host_port_expected(const std::string& option, const std::string& given) {
  return option + ": expected HOST:PORT with a port from 1 to 65535, got '" + given + "'";
}

}  // namespace vantle::tools
