// CPU time of one named thread of another process, from /proc, for the load tools.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vantle::bench {

// Clock ticks (user + system) the thread named `name` of `pid` has run; -1 if none.
// With `sum`, of every thread of that name (a pool), else of the last one found.
inline long thread_ticks(pid_t pid, const std::string& name, bool sum = false) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long ticks = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream stat(dir + "/" + e->d_name + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name, which may itself hold spaces.
    const std::string rest = text.substr(text.rfind(')') + 2);
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at <= rest.size()) {
      const auto space = rest.find(' ', at);
      fields.push_back(rest.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    const long own = std::stol(fields.at(11)) + std::stol(fields.at(12));  // utime, stime
    ticks = sum && ticks > 0 ? ticks + own : own;
  }
  closedir(d);
  return ticks;
}

}  // namespace vantle::bench

namespace vantle::bench {

// The sum of two counters of `pid`'s /proc stat line, numbered from the state field
// (0) on; -1 if the process is gone.
inline long stat_ticks(pid_t pid, int first, int second) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return -1;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long a = 0, b = 0;
  for (int i = 0; i <= second && rest >> field; ++i) {
    if (i == first) a = std::stol(field);
    if (i == second) b = std::stol(field);
  }
  return a + b;
}

// Clock ticks (user + system) every thread of `pid` has run; -1 if it is gone.
inline long process_ticks(pid_t pid) { return stat_ticks(pid, 11, 12); }

// Clock ticks of `pid`'s children that have ended and been waited for; -1 if it is gone.
inline long reaped_children_ticks(pid_t pid) { return stat_ticks(pid, 13, 14); }

}  // namespace vantle::bench
