/*
 * Runs a private Icecast 2 server for a test and reads its state back. The constructor writes an
 * XML configuration into the test directory, starts icecast2 as a child Process and polls the JSON
 * status page until it answers, and the destructor stops the child. mounts() and mount() read the
 * same status page to report which mount points a source feeds, and log() returns what the child
 * wrote to its standard output and error.
 */
#include "support/icecast_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/browser.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {

namespace {

using namespace std::chrono_literals;

// Replaces &, <, > and " with entities so the password and log path can sit as element text in the
// configuration.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The path part of a listen URL ("http://127.0.0.1:8000/main.ogg" → "/main.ogg").
std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  // The search for the path's slash starts after "://" when there is one, so the scheme's own
  // slashes are skipped. With no slash after the host the result is empty.
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash);
}

}  // namespace

std::optional<std::string> IcecastServer::unavailable() {
  constexpr std::pair<const char*, const char*> kPrograms[] = {{"icecast2", "icecast2"}, {"ffmpeg", "ffmpeg"}};
  // Programs are checked in order, and only the first missing one is reported.
  for (const auto& [program, package] : kPrograms) {
    if (!on_path(program)) return std::string(program) + " is not installed (Debian package " + package + ")";
  }
  return std::nullopt;
}

IcecastServer::IcecastServer(const std::filesystem::path& dir, std::string source_password) : port_(free_tcp_port()) {
  // Icecast refuses to run as root unless it drops to another user, and that user then
  // writes nothing: its logs go to standard error, which the test keeps.
  const auto log_dir = dir / "icecast-logs";
  std::filesystem::create_directories(log_dir);
  // Others get read and search rights, so the user the server may switch to can still reach the
  // directory.
  std::filesystem::permissions(log_dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
  // The changeowner block naming nobody/nogroup is added only when running as root. Otherwise the
  // server keeps the current user.
  const std::string owner = ::geteuid() == 0
                                ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
                                : "";
  const auto config = dir / "icecast.xml";
  write_file(config, R"(<icecast>
  <hostname>127.0.0.1</hostname>
  <location>test</location>
  <admin>test@localhost</admin>
  <limits>
    <clients>32</clients>
    <sources>8</sources>
    <burst-size>0</burst-size>
    <source-timeout>10</source-timeout>
  </limits>
  <authentication>
    <source-password>)" + xml_escaped(source_password) + R"(</source-password>
    <admin-user>admin</admin-user>
    <admin-password>)" + xml_escaped(source_password) + R"(-admin</admin-password>
  </authentication>
  <listen-socket>
    <port>)" + std::to_string(port_) + R"(</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>)" + xml_escaped(log_dir.string()) + R"(</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>-</accesslog>
    <errorlog>-</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
    )" + owner + R"(
  </security>
</icecast>
)");
  server_ = std::make_unique<Process>(ProcessOptions{{"icecast2", "-c", config.string()}, {}, {}});
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1s);
  // There are up to 100 polls, each with a 1 s connection timeout and a 100 ms pause. The loop
  // ends early once the child has exited, and leaving it either way throws with the child's
  // output.
  for (int i = 0; i < 100; ++i) {
    auto res = client.Get("/status-json.xsl");
    if (res && res->status == 200) return;
    if (server_->wait(0ms)) break;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("icecast2 did not come up on port " + std::to_string(port_) + ": " + server_->out() +
                           server_->err());
}

IcecastServer::~IcecastServer() {
  server_->signal(SIGTERM);
  // SIGKILL follows only when the child is still running 5 s after SIGTERM.
  if (!server_->wait(5s)) server_->signal(SIGKILL);
}

std::string IcecastServer::server_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string IcecastServer::url(std::string_view mount) const { return server_url() + std::string(mount); }

std::vector<IcecastMount> IcecastServer::mounts() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1s);
  client.set_read_timeout(2s);
  auto res = client.Get("/status-json.xsl");
  // An unreachable server, a non-200 reply or unparsable JSON all yield an empty list rather than
  // an error.
  if (!res || res->status != 200) return {};
  json::Json status;
  try {
    status = json::parse(res->body);
  } catch (const std::exception&) {
    return {};
  }
  // No "source" with no mount live, an object with one, an array with several.
  if (!status.is_object() || !status.contains("icestats") || !status["icestats"].is_object()) return {};
  const auto source = status["icestats"].value("source", json::Json());
  std::vector<IcecastMount> found;
  const auto add = [&](const json::Json& entry) {
    if (entry.is_object() && entry.contains("listenurl") && entry["listenurl"].is_string()) {
      const auto type = entry.value("server_type", json::Json());
      // The content type is empty when server_type is missing or not a string. Entries without a
      // string listenurl are skipped.
      found.push_back({path_of(entry["listenurl"].get<std::string>()), type.is_string() ? type.get<std::string>() : ""});
    }
  };
  if (source.is_array()) {
    for (const auto& entry : source) add(entry);
  } else {
    add(source);
  }
  return found;
}

std::optional<IcecastMount> IcecastServer::mount(std::string_view path) const {
  for (auto& m : mounts()) {
    // Returns the first mount whose path matches exactly; each call fetches the status page again.
    if (m.path == path) return m;
  }
  return std::nullopt;
}

std::string IcecastServer::log() const { return server_->out() + server_->err(); }

}  // namespace vantle::test
