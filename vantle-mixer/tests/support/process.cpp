/*
 * Spawns a child with posix_spawnp and captures its output. The constructor builds the child's
 * environment from the test's own plus the requested changes, points stdin at /dev/null and stdout
 * and stderr at pipes, and starts one reader thread per pipe. The readers append under mutex_ and
 * notify changed_, which wait_for_err waits on; out() and err() copy under the same lock. wait()
 * polls waitpid and joins the readers once the child is reaped, so the captured text is then
 * complete. The free functions split lines, search PATH and find children by name in /proc.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vantle::test {

Process::Process(ProcessOptions options) {
  // A std::map gives a sorted environment in which a name set twice keeps its last value; an entry
  // without '=' is dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  // These char* arrays point into env_entries and options.argv, which outlive the spawn call; both
  // end in nullptr as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where dup2 puts them on 1 and 2, so a
  // reader sees end-of-file once no process holds its write end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // With err_file set, the child appends its stderr to that file, err_ stays empty and the err
  // reader ends at once.
  if (options.err_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, options.err_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // posix_spawnp searches PATH for argv[0]; its result is an error number, not errno, hence
  // strerror(rc). The parent then closes its write ends so only the child holds them.
  int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  // The readers capture this, so a Process cannot move: its copy is deleted and no move is
  // declared.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

void Process::pump(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR retries; end-of-file or any other error ends the reader. Waiters are woken after the
    // lock is released.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      sink.append(buf, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
  }
  ::close(fd);
}

Process::~Process() {
  // A child not yet reaped is killed and waited on, which also joins the readers; the joins below
  // cover a child not reaped within that wait.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // The status is cached, because a reaped pid cannot be waited on twice.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A death by signal maps to 128 + its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // The pipes close with the child (unless it left children holding them).
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 10 ms with WNOHANG until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any wait, so text that came earlier counts; false means
  // timeout without the needle.
  return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

ProcessResult Process::run(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process process(std::move(options));
  ProcessResult result;
  auto status = process.wait(timeout);
  // After the timeout the child is killed and given 10 s more; status is -1 if even that wait
  // fails.
  if (!status) {
    process.signal(SIGKILL);
    status = process.wait(std::chrono::seconds(10));
  }
  result.status = status.value_or(-1);
  result.out = process.out();
  result.err = process.err();
  return result;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  // A trailing line feed adds no empty last line: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps
  // its empty middle line.
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without PATH, /usr/bin:/bin is searched.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Allowing start to equal the size tries an empty last field: "a:" tries "a/prog", then "/prog".
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto& dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process that vanished during the scan leaves empty stat text and is skipped here; the size
    // check keeps substr within the text.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1) != name) continue;
    // The fixed offset of 4 skips ") ", the one-letter state and its space, leaving the parent pid
    // first.
    const auto fields = stat.substr(close + 4);  // after ") S "
    if (std::atoi(fields.c_str()) == parent) found.push_back(static_cast<pid_t>(std::stol(dir)));
  }
  return found;
}

}  // namespace vantle::test
