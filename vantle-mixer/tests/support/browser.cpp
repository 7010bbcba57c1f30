/*
 * Runs a headless Chromium for tests through chromedriver's WebDriver HTTP interface. The
 * constructor checks that both programs exist, starts chromedriver on a free loopback TCP port,
 * polls it until it answers, then opens one browser session whose id later requests put in their
 * paths. Every request goes through call, which returns the reply's "value" member. The destructor
 * deletes the session before stopping the chromedriver process.
 */
#include "support/browser.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vantle::test {

namespace {

using namespace std::chrono_literals;

// Skips every character outside the alphabet, so '=' padding and line breaks are ignored. Each
// kept character adds 6 bits, and a byte is emitted whenever 8 are pending: for "TWE=", T(19) then
// W(22) give 12 bits and emit 77 'M', then E(4) gives 10 bits and emits 0x61 'a', so the result is
// "Ma".
std::string decode_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
// is closed before returning, so the port is only known to have been free at that moment.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Browser::Browser(const std::filesystem::path& scratch) {
  for (const char* program : {"/usr/bin/chromedriver", "/usr/bin/chromium"}) {
    if (!std::filesystem::exists(program)) {
      throw std::runtime_error(std::string(program) + " is missing: scripts/setup-deps installs chromium and chromium-driver");
    }
  }
  port_ = free_tcp_port();
  driver_ = std::make_unique<Process>(ProcessOptions{{"/usr/bin/chromedriver", "--port=" + std::to_string(port_)}, {}, {}});
  httplib::Client status("127.0.0.1", port_);
  bool ready = false;
  // Up to 100 polls 100 ms apart, about ten seconds in all.
  for (int i = 0; i < 100 && !ready; ++i) {
    auto res = status.Get("/status");
    ready = res && res->status == 200;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (!ready) throw std::runtime_error("chromedriver did not start: " + driver_->err());

  // Keeping the profile under the scratch directory gives each Browser its own user data.
  const json::Json args = json::Json::array({"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                             "--window-size=1400,1250", "--js-flags=--expose-gc",
                                             "--enable-precise-memory-info", "--no-first-run",
                                             "--user-data-dir=" + (scratch / "chromium-profile").string()});
  json::Json options{{"binary", "/usr/bin/chromium"}, {"args", args}};
  json::Json capabilities{{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", options}}}};
  const json::Json reply = call("POST", "/session", json::Json{{"capabilities", capabilities}});
  session_ = reply["sessionId"].get<std::string>();
}

// Exceptions are swallowed so that a failed session delete still stops chromedriver.
Browser::~Browser() {
  try {
    if (!session_.empty()) call("DELETE", "/session/" + session_);
  } catch (const std::exception&) {
  }
  driver_.reset();
}

json::Json Browser::call(const std::string& method, const std::string& path, const json::Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60s);
  // Any method other than POST or GET is sent as DELETE, and a null body is posted as "{}".
  httplib::Result res = method == "POST"   ? client.Post(path, body.is_null() ? "{}" : body.dump(), "application/json")
                        : method == "GET"  ? client.Get(path)
                                           : client.Delete(path);
  if (!res) throw std::runtime_error("chromedriver: no answer to " + method + " " + path);
  json::Json reply = json::parse(res->body);
  if (res->status != 200) throw std::runtime_error("chromedriver: " + method + " " + path + ": " + res->body);
  if (reply.contains("value") && reply["value"].is_object() && reply["value"].contains("sessionId")) return reply["value"];
  return reply["value"];
}

void Browser::open(const std::string& url) { call("POST", "/session/" + session_ + "/url", json::Json{{"url", url}}); }

json::Json Browser::run(const std::string& script, const json::Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", json::Json{{"script", script}, {"args", args}});
}

// The do-while runs the script at least once, even with a zero timeout, and only a JSON true
// counts as done.
bool Browser::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (run(script) == true) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string Browser::screenshot() {
  // The screenshot endpoint returns the image as base64 text, which is decoded here into raw
  // bytes.
  return decode_base64(call("GET", "/session/" + session_ + "/screenshot").get<std::string>());
}

}  // namespace vantle::test
