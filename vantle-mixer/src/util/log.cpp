/*
 * Turns the filter and style variables into per-target levels and one shared stderr sink, then
 * hands out loggers by target. `parse_filter` splits the filter text into directives and an
 * optional regex. `level_for` picks each logger's level from those directives. `StderrSink` writes
 * each admitted message as one escaped line with a UTC stamp, level name, optional colour and,
 * under the journal, a syslog priority. `Registry` holds the filter, the sink and every logger
 * made so far. `get` makes loggers lazily, and `init_from_environment` later moves existing ones
 * onto the new sink and recomputes their levels.
 */
#include "util/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "util/journal.hpp"

namespace vantle::log {
namespace {

struct Directive {
  // Holds the level of one directive; a bare level such as "warn" has an empty target.
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

struct Filter {
  std::vector<Directive> directives;
  std::optional<std::regex> pattern;
  // Kept even when the regex fails to compile, in which case `pattern` stays empty and no message
  // is filtered by pattern.
  std::string pattern_text;
};

// Case-insensitive; "critical" and unknown words give nullopt, which callers report as an invalid
// directive.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


// The syslog priority the journal files a line under, before everything else on it.
const char* journal_priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "<7>";
    case spdlog::level::info: return "<6>";
    case spdlog::level::warn: return "<4>";
    default: return "<3>";
  }
}

// Writes straight to stderr rather than through a logger, because it runs while the filter and
// sink are still being built.
void warn_ignored(const std::string& what, bool journal) {
  std::fprintf(stderr, "%swarning: %s, ignoring it\n", journal ? journal_priority(spdlog::level::warn) : "",
               what.c_str());
}

// Target names may hold letters, digits, '_', ':' and '-'; anything else makes the directive
// invalid.
bool is_target_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Only the first '/' splits, so the regex may itself contain '/'. For example,
// "vantle_mixer::midi=debug,warn/xrun" gives {vantle_mixer::midi, debug}, {"", warn} and the
// pattern "xrun". A bare target name means trace for it. Invalid items are warned about and
// skipped while the rest still apply.
Filter parse_filter(std::string_view text, bool journal) {
  Filter filter;
  std::string_view directives = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    directives = text.substr(0, slash);
    filter.pattern_text = std::string(text.substr(slash + 1));
    try {
      filter.pattern.emplace(filter.pattern_text);
    } catch (const std::regex_error&) {
      warn_ignored("invalid log pattern '" + filter.pattern_text + "'", journal);
    }
  }
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    // When no comma is left, this item was the last one, so the loop ends.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.directives.push_back({"", *level});
      } else if (is_target_name(item)) {
        filter.directives.push_back({std::string(item), spdlog::level::trace});
      } else {
        warn_ignored("invalid logging directive '" + std::string(item) + "'", journal);
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    std::string_view level_text = trim(item.substr(eq + 1));
    auto level = parse_level(level_text);
    if (!level || !is_target_name(target)) {
      warn_ignored("invalid logging directive '" + std::string(item) + "'", journal);
      continue;
    }
    filter.directives.push_back({std::string(target), *level});
  }
  return filter;
}

// The most specific directive whose target is a prefix of `target` wins; without
// any, the bare level; without that, info.
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target) {
  std::optional<spdlog::level::level_enum> global;
  std::size_t best_length = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& d : filter.directives) {
    if (d.target.empty()) {
      global = d.level;
    } else if (target.substr(0, d.target.size()) == d.target && d.target.size() >= best_length) {
      best_length = d.target.size();
      best = d.level;
    }
  }
  // With "vantle_mixer=warn,vantle_mixer::midi=debug", target "vantle_mixer::midi::in" matches
  // both and gets debug from the longer one, while "vantle_mixer" gets warn.
  if (best) return *best;
  if (global) return *global;
  return spdlog::level::info;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // Names are padded to five characters so messages start in one column; critical is shown as
    // ERROR.
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "     ";
  }
}

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// The second byte of a C1 control (U+0080 to U+009F) after 0xc2.
bool is_c1(char second) {
  const auto b = static_cast<unsigned char>(second);
  return b >= 0x80 && b < 0xa0;
}

// The last two bytes of U+2028 and U+2029 after 0xe2.
bool is_line_separator(std::string_view rest) { return rest == "\x80\xa8" || rest == "\x80\xa9"; }

// Must test exactly the cases `escape_controls` rewrites, or such text would be returned unescaped
// by its fast path. Near the end of the text `substr` yields fewer than two bytes, so the
// separator test simply fails.
bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && is_c1(text[i + 1])) return true;
    if (c == 0xe2 && is_line_separator(text.substr(i + 1, 2))) return true;
  }
  return false;
}

// Formats and writes whole lines to stderr; the base sink's mutex keeps lines whole.
// Whether stderr is the journal is decided once, when the sink is made.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StderrSink(bool colour, std::optional<std::regex> pattern, bool journal = false)
      : colour_(colour), journal_(journal), pattern_(std::move(pattern)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    // The regex is searched in the message text only, not in the stamp, level or logger name.
    if (pattern_ && !std::regex_search(text.begin(), text.end(), *pattern_)) return;
    std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm utc{};
    // `gmtime_r` fills a caller-owned struct, so concurrent sinks do not share the static buffer
    // of `gmtime`.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(64 + text.size());
    if (journal_) line += journal_priority(msg.level);
    line += '[';
    line += stamp;
    line += ' ';
    if (colour_) line += level_colour(msg.level);
    line += level_name(msg.level);
    // Resets the colour right after the level name, so the rest of the line keeps the terminal's
    // default.
    if (colour_) line += "\x1b[0m";
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    line += escape_controls(text);
    line += '\n';
    // The line goes out in one `fwrite`, under the base sink's mutex, so lines from different
    // threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool colour_;
  bool journal_;
  std::optional<std::regex> pattern_;
};

struct Registry {
  std::mutex mutex;
  Filter filter;
  // Loggers made before `init_from_environment` write here, uncoloured and unfiltered by pattern.
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>(false, std::nullopt);
  // `std::less<>` lets `get` look a target up by `string_view` without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: threads that are not waited for may still log during exit.
  static Registry* instance = new Registry;
  return *instance;
}

bool use_colour(bool journal) {
  const char* style = std::getenv(kStyleVariable);
  std::string value = style ? style : "auto";
  if (value == "always") return true;
  if (value == "never") return false;
  if (value != "auto") warn_ignored("invalid log style '" + value + "'", journal);
  // An unset or invalid style behaves as "auto": colour only when stderr is a terminal.
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace

// Whether standard error is the journal's stream: systemd names the stream it connects
// in JOURNAL_STREAM as "<device>:<inode>", both decimal. The variable is inherited by
// children whose standard error may go elsewhere, so only a descriptor that is that
// very stream counts.
bool stderr_is_journal() {
  const char* value = std::getenv(kJournalVariable);
  if (value == nullptr) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto parse = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;  // no sign, no space
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Trailing text makes `end` fall short, and a number too large for 64 bits sets an error;
    // either way the variable is not taken as the journal.
    return error == std::errc{} && end == digits.data() + digits.size();
  };
  std::uint64_t device = 0, inode = 0;
  if (!parse(text.substr(0, colon), device) || !parse(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  // A closed or unusable standard error counts as not the journal.
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

void init_from_environment() {
  // This guarantees that the `getenv` in the next call but one is not null, which `parse_filter`'s
  // `string_view` needs.
  if (std::getenv(kFilterVariable) == nullptr) ::setenv(kFilterVariable, "info", 1);
  const bool journal = stderr_is_journal();
  Filter filter = parse_filter(std::getenv(kFilterVariable), journal);
  auto sink = std::make_shared<StderrSink>(use_colour(journal), filter.pattern, journal);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.filter = std::move(filter);
  // Loggers made before keep any other sink they were given (a test's capture).
  for (auto& [target, logger] : reg.loggers) {
    // `std::replace` compares shared pointers by address, so only the old shared sink is swapped
    // and any other sink a logger holds stays.
    std::replace(logger->sinks().begin(), logger->sinks().end(), std::shared_ptr<spdlog::sinks::sink>(reg.sink),
                 std::shared_ptr<spdlog::sinks::sink>(sink));
    logger->set_level(level_for(reg.filter, target));
  }
  reg.sink = std::move(sink);
}

spdlog::logger& get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Returned references stay valid, because entries are never erased and the registry is never
  // destroyed.
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
  logger->set_level(level_for(reg.filter, target));
  // Flushing at trace means every written line is flushed at once.
  logger->flush_on(spdlog::level::trace);
  return *reg.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

// "\n", "\r" and "\t" get short escapes, other C0 bytes and DEL become "\xNN" ("a\x1bb" gives
// "a\\x1bb"), and all remaining bytes, including malformed UTF-8, are copied unchanged.
std::string escape_controls(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && is_c1(text[i + 1])) {
      // C1 controls, U+0080 to U+009F (U+0085 ends a line for some readers)
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && is_line_separator(text.substr(i + 1, 2))) {
      // Indexing two bytes ahead is in range, because `is_line_separator` already matched both.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void flush() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Only the shared stderr sink is flushed; other sinks given to a logger are not.
  reg.sink->flush();
}

}  // namespace vantle::log
