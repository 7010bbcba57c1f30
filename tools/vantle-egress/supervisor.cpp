#include "supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/program.hpp"
#include "common/stop.hpp"
#include "icecast.hpp"
#include "sdp.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "wiring.hpp"

namespace vantle::egress {

using namespace std::chrono_literals;
using tools::Clock;

std::chrono::milliseconds RestartDelay::after_run(std::chrono::milliseconds ran) {
  if (ran >= 30s) next_ = 1000ms;
  const auto delay = next_;
  next_ = std::min<std::chrono::milliseconds>(next_ * 2, 10s);
  return delay;
}

namespace {

// The encoder as a child process: its output and error streams on pipes, in a process
// group of its own (a terminal's Ctrl-C reaches the wrapper, which stops it in order),
// and told to end if the wrapper dies without stopping it.
class Child {
 public:
  // Throws Error; `exec_failed` is set when the program itself could not be run.
  Child(const std::vector<std::string>& args, bool capture_output, bool& exec_failed) {
    int out[2] = {-1, -1}, err[2], report[2];
    if ((capture_output && ::pipe2(out, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
      throw Error::from_os(errno).context("making the encoder's pipes");
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Error::from_os(errno).context("starting the encoder");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the wrapper died before prctl took
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(capture_output ? out[1] : null, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(report[1]);
    ::close(err[1]);
    if (capture_output) ::close(out[1]);
    out_ = out[0];
    err_ = err[0];
    int e = 0;
    // Closed unread by a successful exec; the child's errno otherwise.
    if (::read(report[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
      ::close(report[0]);
      exec_failed = true;
      throw Error::from_os(e).context("running " + args.front());
    }
    ::close(report[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // How it ended ("exit status 1", "signal 9"), once it has; nothing while it runs.
  std::optional<std::string> ended() {
    if (pid_ <= 0) return ending_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = 0;
    ending_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return ending_;
  }

  // SIGTERM to its group, SIGKILL after 3 s, and reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + 3s;
    while (!ended() && Clock::now() < deadline) ::usleep(20'000);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1, err_ = -1;
  std::optional<std::string> ending_;
};

// The encoder's error stream, forwarded line by line with the wrapper's name before it;
// the last line is kept to say why it ended.
class ErrorLines {
 public:
  // False at the end of the stream.
  bool read_from(int fd) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      flush();
      return n < 0 && errno == EINTR;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      emit(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    if (pending_.size() > 1024) flush();  // a line without end is cut, not hoarded
    return true;
  }
  void flush() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
    say_repeats();
  }
  const std::string& last() const { return last_; }

 private:
  void emit(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    // A line said again within a minute (ffmpeg's "JACK xrun" at every xrun) is
    // counted, and the count said with the next different line or a minute on.
    const auto now = Clock::now();
    if (line == last_ && now - last_said_ < 60s) {
      ++repeats_;
      return;
    }
    say_repeats();
    tools::inform(true, "encoder: %s", line.c_str());
    last_ = std::move(line);
    last_said_ = now;
  }
  void say_repeats() {
    if (repeats_ > 0) tools::inform(true, "encoder: (the line above %d more times)", repeats_);
    repeats_ = 0;
  }
  std::string pending_, last_;
  Clock::time_point last_said_{};
  int repeats_ = 0;
};

// Why the encoder ended: ffmpeg's last line says why it gave up, when it did; after a
// signal its last line is whatever it said before, unrelated.
std::string describe(const std::string& ending, const ErrorLines& lines) {
  const bool gave_up = ending.starts_with("exit status") && ending != "exit status 0";
  return "encoder ended (" + ending + ")" + (gave_up && !lines.last().empty() ? ": " + lines.last() : "");
}

}  // namespace

Supervisor::Supervisor(Settings settings, bool quiet) : settings_(std::move(settings)), quiet_(quiet) {
  if (settings_.kind == Kind::kRtp) {
    const std::filesystem::path published(settings_.rtp.sdp_file);
    raw_sdp_ = (published.parent_path() / ("." + published.filename().string() + ".encoder")).string();
  }
}

int Supervisor::run() {
  RestartDelay delay;
  while (!tools::stopping()) {
    const auto started = Clock::now();
    const Outcome outcome = run_once();
    if (tools::stopping()) break;
    if (outcome.fatal) return tools::failure(outcome.reason);
    const auto pause = delay.after_run(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
    tools::warn("%s; restarting in %g s", outcome.reason.c_str(), static_cast<double>(pause.count()) / 1000.0);
    tools::sleep_until(Clock::now() + pause);
  }
  tools::inform(!quiet_, "stopped");
  return 0;
}

Supervisor::Outcome Supervisor::run_once() {
  const bool icecast = settings_.kind == Kind::kIcecast;
  std::optional<SourceConnection> source;
  if (icecast) {
    try {
      source.emplace(SourceConnection::open(settings_.icecast, settings_.codec, 5s));
    } catch (const Error& e) {
      return {std::string("icecast: ") + e.what()};
    }
  } else {
    std::error_code ignored;
    std::filesystem::remove(raw_sdp_, ignored);
  }

  std::optional<Child> child;
  bool exec_failed = false;
  try {
    child.emplace(encoder_command(settings_, raw_sdp_), icecast, exec_failed);
  } catch (const Error& e) {
    return {e.what(), exec_failed};
  }
  tools::inform(!quiet_, "encoder started (pid %d, %s)", child->pid(), codec_name(settings_.codec));
  const auto& s = settings_;
  if (icecast) {
    tools::inform(!quiet_, "live on http://%s:%u%s", s.icecast.host.c_str(), s.icecast.port, s.icecast.mount.c_str());
  }

  std::vector<Connection> wanted;
  const auto inputs = encoder_inputs(settings_);
  for (std::size_t i = 0; i < inputs.size(); ++i) wanted.emplace_back(settings_.sources[i], inputs[i]);
  Wiring wiring(wanted, settings_.client + ":input_");
  bool wired = false, sdp_published = false;
  auto next_check = Clock::now() + 100ms;
  const auto started = Clock::now();
  ErrorLines errors;
  int err_fd = child->err();

  while (!tools::stopping()) {
    pollfd fds[3];
    nfds_t count = 0;
    const int out_at = icecast ? static_cast<int>(count++) : -1;
    if (out_at >= 0) fds[out_at] = {child->out(), POLLIN, 0};
    const int err_at = err_fd >= 0 ? static_cast<int>(count++) : -1;
    if (err_at >= 0) fds[err_at] = {err_fd, POLLIN, 0};
    const int server_at = icecast ? static_cast<int>(count++) : -1;
    if (server_at >= 0) fds[server_at] = {source->fd(), POLLIN | POLLRDHUP, 0};
    tools::poll_until(fds, count, next_check);

    if (err_at >= 0 && fds[err_at].revents != 0 && !errors.read_from(err_fd)) err_fd = -1;
    if (out_at >= 0 && fds[out_at].revents != 0) {
      char buffer[65536];
      const ssize_t n = ::read(child->out(), buffer, sizeof buffer);
      if (n == 0) {
        child->stop();
        return {describe(child->ended().value_or("its output closed"), errors)};
      }
      if (n > 0) {
        try {
          source->send(std::string_view(buffer, static_cast<std::size_t>(n)));
        } catch (const Error& e) {
          return {std::string("icecast: ") + e.what()};
        }
      }
    }
    if (server_at >= 0 && fds[server_at].revents != 0) return {"icecast: the server ended the stream"};
    if (auto ending = child->ended()) {
      if (err_fd >= 0) {
        while (errors.read_from(err_fd)) {
        }
      }
      return {describe(*ending, errors)};
    }
    if (Clock::now() >= next_check) {
      wired = wiring.repair(quiet_);
      if (!icecast && !sdp_published) {
        std::ifstream in(raw_sdp_);
        std::stringstream text;
        text << in.rdbuf();
        const std::optional<int> ptime = s.codec == Codec::kOpus ? std::optional<int>(20) : s.rtp.packet_ms;
        if (auto sdp = published_sdp(text.str(), s.rtp.session_name, ptime)) {
          try {
            files::replace(s.rtp.sdp_file, *sdp, files::Durability::kRenameOnly);
          } catch (const Error& e) {
            return {e.what()};
          }
          sdp_published = true;
          std::error_code ignored;
          std::filesystem::remove(raw_sdp_, ignored);
          tools::inform(!quiet_, "sending rtp to %s:%u, SDP in %s", s.rtp.host.c_str(), s.rtp.port,
                        s.rtp.sdp_file.c_str());
        } else if (Clock::now() - started > 10s) {
          child->stop();
          return {"the encoder wrote no SDP within 10 s"};
        }
      }
      // Often until the encoder is wired and described, then every few seconds.
      const bool settled = wired && (icecast || sdp_published);
      next_check = Clock::now() + (settled ? 3s : 200ms);
    }
  }
  return {"stopped"};
}

}  // namespace vantle::egress
