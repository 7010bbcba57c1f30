// An end-to-end fixture: the real binary on a private dummy JACK server, configured
// through its runtime file and operated through its control port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "e2e/control_client.hpp"
#include "e2e/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {

using namespace std::chrono_literals;

inline json::Json channel(const std::string& id, double main_gain = 1.0) {
  return json::Json{{"id", id}, {"kind", "mono"}, {"main_gain", main_gain}};
}

class ControlledMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    control_port_ = free_udp_port();
    broadcast_port_ = free_udp_port();
  }

  void TearDown() override { stop(); }

  // Stops the mixer with SIGINT, as an operator would, and expects an orderly end.
  void stop() {
    if (!mixer_) return;
    mixer_->signal(SIGINT);
    EXPECT_EQ(mixer_->wait(10s), 0) << mixer_->err();
    last_err_ = mixer_->err();
    mixer_.reset();
    client_.reset();
  }

  // A configuration whose state files stay in the test's directory.
  json::Json config(const std::string& jack_name, json::Json channels) const {
    json::Json c = json::parse("{" + private_state_paths(home_.path()) + "}");
    c["jack_name"] = jack_name;
    c["control_port"] = control_port_;
    c["broadcast_port"] = broadcast_port_;
    c["channels"] = std::move(channels);
    return c;
  }

  std::filesystem::path runtime_file() const { return home_.path() / "mixer-state" / "runtime-config.json"; }

  // Writes `initial` as the runtime configuration (unless null: the one there is
  // kept) and starts the mixer with `args` on its command line and `env` added to
  // its environment.
  void start(const json::Json& initial, const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {}) {
    if (!initial.is_null()) write_file(runtime_file(), initial.dump(2));
    auto options = mixer_options(home_.path(), args);
    use_jack(options, &jack_);
    for (const auto& [name, value] : env) options.env[name] = value;
    mixer_ = std::make_unique<Process>(std::move(options));
    // Thrown rather than asserted: a test must not go on without its mixer.
    if (!mixer_->wait_for_err("control plane listening", 20s)) throw std::runtime_error("no mixer: " + mixer_->err());
    client_ = std::make_unique<ControlClient>(control_port_);
    client_->set_token(token_);
    if (client_->request_until_answered({{"op", "get_config"}}).is_null()) {
      throw std::runtime_error("the mixer does not answer: " + mixer_->err());
    }
  }

  json::Json reload(const json::Json& candidate) {
    return client_->request({{"op", "reload_config"}, {"config", candidate}}, 15s);
  }
  json::Json state() { return client_->request_until_answered({{"op", "get_state"}}); }

  // Names of the mixer's threads, sorted, and how many sockets it holds.
  std::pair<std::vector<std::string>, int> census() const {
    const auto proc = std::filesystem::path("/proc") / std::to_string(mixer_->pid());
    std::vector<std::string> threads;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
      auto name = read_file(task.path() / "comm");
      threads.push_back(name.substr(0, name.find('\n')));
    }
    std::sort(threads.begin(), threads.end());
    int sockets = 0;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
      std::error_code error;
      auto target = std::filesystem::read_symlink(fd.path(), error);
      sockets += !error && target.string().rfind("socket:", 0) == 0;
    }
    return {threads, sockets};
  }

  TempDir home_;
  JackServer jack_;
  std::uint16_t control_port_ = 0, broadcast_port_ = 0;
  std::unique_ptr<Process> mixer_;
  std::unique_ptr<ControlClient> client_;
  std::optional<std::string> token_;  // what the client's requests carry, set before start()
  std::string last_err_;  // the log of the mixer stopped last
};

}  // namespace vantle::test
