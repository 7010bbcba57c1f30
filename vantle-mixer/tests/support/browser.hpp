// Headless Chromium driven through chromedriver's WebDriver protocol, for end-to-end
// tests of the operator's page: open a URL, run a script in the page, take a screenshot.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "util/json.hpp"

namespace vantle::test {

class Browser {
 public:
  // Starts chromedriver on a free port and a headless browser session whose profile
  // lives in `scratch`. Throws std::runtime_error when either does not come up.
  explicit Browser(const std::filesystem::path& scratch);
  ~Browser();  // ends the session (and the browser), then chromedriver
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void open(const std::string& url);
  // Runs `script` (a function body; `arguments` holds `args`) and returns its value.
  json::Json run(const std::string& script, const json::Json& args = json::Json::array());
  // Whether `script`'s value becomes true within `timeout`.
  bool wait_for(const std::string& script, std::chrono::milliseconds timeout);
  // The page as a PNG file's bytes.
  std::string screenshot();

 private:
  json::Json call(const std::string& method, const std::string& path, const json::Json& body = nullptr);

  std::uint16_t port_ = 0;
  std::unique_ptr<Process> driver_;
  std::string session_;
};

// A TCP port no socket holds at the moment.
std::uint16_t free_tcp_port();

}  // namespace vantle::test
