// The operator's page speaks to its mixer's control plane as any operator's tool does:
// JSON requests over UDP to the control socket, carrying the token when one is
// required. So every edit from the page takes the path of a control request, with its
// decoding, its checks and its single copy-and-swap of the live scene.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::web {

class ControlLink {
 public:
  // `control` is where the control socket listens (an unspecified address stands for
  // this host's loopback); `token` is what each request carries, if anything.
  ControlLink(net::Endpoint control, std::optional<std::string> token);

  // Sends `request` and waits up to `timeout` for a reply of kind `kind`; nothing when
  // none came (a busy control thread, or a request the control plane does not know).
  // Any thread: one exchange at a time.
  std::optional<json::Json> ask(json::Json request, const std::string& kind, std::chrono::milliseconds timeout);

  // Sends `request` and, when it may be answered (an "error" reply), waits for that up
  // to `timeout`: the answer, or nothing when the control thread stayed silent. A
  // "get_state" asked right after tells that the request has been handled. Any thread.
  std::optional<json::Json> tell(json::Json request, std::chrono::milliseconds timeout);

 private:
  void send(json::Json request);
  std::optional<json::Json> receive(std::chrono::steady_clock::time_point deadline);
  void drain();

  std::mutex mutex_;
  net::Endpoint control_;
  std::optional<std::string> token_;
  net::UdpSocket socket_;
};

}  // namespace vantle::web
