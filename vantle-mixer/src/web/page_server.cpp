/*
 * Serves the operator's page over HTTP: the compiled page files, a JSON API for state and
 * loudness, a server-sent event stream fed by the EventBus, and a change endpoint that checks each
 * edit and forwards it through ControlLink. Connections run on BoundedPool workers, each read
 * through a BudgetedStream that caps the bytes and the time of every request. Each /api/ route
 * passes PageAccess before routing, and serve_edit adds content type, origin and host checks. The
 * constructor sets the routes and binds; start spawns the listening thread; stop closes the event
 * bus and then the server.
 */
#include "web/page_server.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "protocol/control.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/log_limit.hpp"
#include "util/threads.hpp"
#include "web/page_assets.hpp"

namespace vantle::web {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::web");
  return instance;
}

using namespace std::chrono_literals;

// How long an edit waits for the control plane before the page answers 503.
constexpr auto kEditTimeout = 1500ms;
// The longest wait for new events before a stream sends a keep-alive comment.
constexpr auto kStreamBeat = 1000ms;
constexpr const char* kJson = "application/json";

// The library's own pool queues every accepted connection without a bound; this one
// has a fixed set of named workers and makes the accepting thread wait while too many
// connections are queued, so the kernel's backlog holds the rest.
class BoundedPool : public httplib::TaskQueue {
 public:
  // Threads start at once and are named, so they show in thread listings; each runs work() until
  // shutdown.
  BoundedPool(std::size_t workers, std::size_t max_queued) : max_queued_(max_queued) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { work(); });
      pthread_setname_np(threads_.back().native_handle(), "http-worker");
    }
  }
  ~BoundedPool() override { shutdown(); }

  // Runs on the accepting thread. It blocks while max_queued_ jobs are waiting, so no further
  // connection is taken until a worker frees a place; once stopping, it no longer blocks.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < max_queued_ || stopping_; });
    jobs_.push_back(std::move(fn));
    work_.notify_one();
  }

  // Can run twice, once from the server and once from the destructor; the second call returns
  // early after the threads are cleared.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        // Reached only when stopping with an empty queue, so jobs already queued still run before
        // the worker returns.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Frees a place for an accepting thread blocked in enqueue.
      room_.notify_one();
      try {
        job();
      } catch (const std::exception& e) {
        logger().warn("page request failed: {}", e.what());
      }
    }
  }

  std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// A connection as the HTTP library reads and writes it, with a budget: a request may
// bring its head and a body of the largest accepted size, and nothing more. The
// library keeps every header line it is sent; past the budget the read fails, the
// library answers 400 and the connection closes, so a client that sends headers
// without end costs a few kilobytes, not the memory of the machine.
class BudgetedStream : public httplib::Stream {
 public:
  static constexpr std::size_t kHeadBudget = 16 * 1024;
  // The whole request, head and body together, may bring at most 16 KiB beyond the largest
  // accepted body.
  static constexpr std::size_t kBudget = kHeadBudget + PageLimits::kMaxBody;

  BudgetedStream(int socket, int read_timeout_ms, int write_timeout_ms)
      : socket_(socket), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  // A request must arrive whole within the read timeout: one that trickles in a byte
  // at a time would otherwise hold its worker for as long as it likes.
  void start_request() {
    // Called before each request on a kept-alive connection, so the budget and the deadline apply
    // per request, not per connection.
    delivered_ = 0;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_timeout_ms_);
  }
  bool has_buffered() const { return begin_ < end_; }

  // Bytes already buffered from an earlier recv can be read without waiting.
  bool is_readable() const override { return has_buffered() || wait(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // Past the budget the read fails. Otherwise the request is cut to what remains: with 10 bytes
    // of budget left, a read of 4096 asks for only 10.
    if (delivered_ >= kBudget) return -1;
    size = std::min(size, kBudget - delivered_);
    if (!has_buffered()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      // The wait uses what is left of the request's deadline, not a fresh timeout, so a slow
      // sender runs out of time.
      if (left.count() <= 0 || !wait(POLLIN, static_cast<int>(left.count()))) return -1;
      const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      // 0 (the peer closed) and -1 (an error) go back to the library unchanged.
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    delivered_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    return ::send(socket_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd entry{socket_, events, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A hangup or an error counts as ready, so the next read or write sees it at once rather than
    // waiting out the timeout.
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  template <class Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (query(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int socket_;
  int read_timeout_ms_, write_timeout_ms_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  std::size_t delivered_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
};

// The library's server with each connection read through a BudgetedStream.
class GuardedServer : public httplib::Server {
 private:
  // Serves up to keep_alive_max_count_ requests on one connection, then shuts the socket and
  // closes it; returns true in every case.
  bool process_and_close_socket(socket_t socket) override {
    BudgetedStream stream(socket, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      // The first request needs no wait. A later one is read at once when pipelined bytes are
      // already buffered; otherwise it waits for the keep-alive period.
      if (left < keep_alive_max_count_ && !stream.has_buffered() && !next_request_arrives(socket)) break;
      stream.start_request();
      bool closed = false;
      // The request is marked last when the count is spent or when stop has closed the server's
      // socket.
      const bool last = left == 1 || svr_sock_ == INVALID_SOCKET;
      if (!process_request(stream, last, closed, nullptr) || closed) break;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return true;
  }

  // Waits for the next request of a kept-alive connection, giving up when the server stops.
  bool next_request_arrives(socket_t socket) const {
    // Polls in 50 ms slices, so a stop is noticed within one slice rather than after the whole
    // keep-alive timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{socket, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 50);
      // Any event ends the wait, but only readable data counts as a next request.
      if (ready > 0) return (entry.revents & POLLIN) != 0;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }
};

void reply_json(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, json::Json{{"error", message}});
}

// The host part of a "Host" header ("[::1]:8080" gives "::1").
std::string_view host_name(std::string_view host) {
  // "[::1]:8080" gives "::1", "host:80" gives "host", and "host" stays as it is; an unclosed
  // bracket returns the text whole.
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(1, end - 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// The reason errno gave when `bind` failed, found by trying it again on a socket of our own.
Error bind_failure(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only, so no name lookup happens for this diagnosis.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Error("not an address literal");
  }
  int err = 0;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
  } else {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  // When the retry binds, the OS reported no error, so the failure is put down to the library.
  return err != 0 ? Error::from_os(err) : Error("the HTTP library could not listen there");
}

// The refusals the library makes on its own (a malformed request, a body too large).
std::string status_text(int status) {
  // The error handler uses these for bodies the library left empty.
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request line too long";
    case 416: return "range not satisfiable";
    case 431: return "request headers too large";
    default: return "HTTP status " + std::to_string(status);
  }
}

std::string address_text(const std::string& address, std::uint16_t port) {
  return address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                 : address + ":" + std::to_string(port);
}

}  // namespace

// Checks in order: the shape (400), whether the page may send this op at all (403), the protocol
// decode (400), then the named channel, bus and number (422). Nothing returned means the change
// may go on to the control plane.
std::optional<Refusal> check_edit(const json::Json& body, const std::vector<PageSettings::Channel>& channels) {
  if (!body.is_object() || !body.contains("op") || !body["op"].is_string()) {
    return Refusal{400, "a change is a JSON object with an \"op\""};
  }
  const std::string op = body["op"].get<std::string>();
  static const std::vector<std::string> kAllowed = {"set_fader", "set_pan", "set_mute", "set_master",
                                                    "reset_loudness"};
  // Ops outside this list never reach the control plane from the page, however well formed they
  // are.
  if (std::find(kAllowed.begin(), kAllowed.end(), op) == kAllowed.end()) {
    return Refusal{403, "the page does not change \"" + op + "\""};
  }
  protocol::Request request;
  try {
    request = protocol::decode_request_value(body);
  } catch (const std::exception& e) {
    return Refusal{400, e.what()};
  }
  auto known_channel = [&](const std::string& id) -> std::optional<Refusal> {
    // A linear search over the configured channels; an id not among them is refused before any
    // control request is sent.
    for (const auto& channel : channels) {
      if (channel.id == id) return std::nullopt;
    }
    return Refusal{422, "unknown channel '" + id + "'"};
  };
  auto send_bus = [](const std::string& bus) -> std::optional<Refusal> {
    if (bus == "main" || bus == "monitor" || bus == "cue") return std::nullopt;
    return Refusal{422, "unknown bus '" + bus + "'"};
  };
  auto finite = [](float value, const char* name) -> std::optional<Refusal> {
    if (std::isfinite(value)) return std::nullopt;
    return Refusal{422, std::string(name) + " must be a finite number"};
  };
  if (const auto* r = std::get_if<protocol::SetFader>(&request)) {
    if (auto refusal = known_channel(r->channel)) return refusal;
    if (auto refusal = send_bus(r->bus)) return refusal;
    return finite(r->gain, "gain");
  }
  if (const auto* r = std::get_if<protocol::SetPan>(&request)) {
    if (auto refusal = known_channel(r->channel)) return refusal;
    return finite(r->pan, "pan");
  }
  if (const auto* r = std::get_if<protocol::SetMute>(&request)) {
    if (auto refusal = known_channel(r->channel)) return refusal;
    return send_bus(r->bus);
  }
  if (const auto* r = std::get_if<protocol::SetMaster>(&request)) {
    // Masters include the three relay outputs as well as the three buses.
    static const std::vector<std::string> kMasters = {"main", "monitor", "cue", "main_relay", "monitor_relay",
                                                      "cue_relay"};
    if (std::find(kMasters.begin(), kMasters.end(), r->bus) == kMasters.end()) {
      return Refusal{422, "unknown bus '" + r->bus + "'"};
    }
    return finite(r->gain, "gain");
  }
  return std::nullopt;  // "reset_loudness": the control plane checks its bus
}

struct PageServer::Impl {
  PageSettings settings;
  std::shared_ptr<LiveFeed> feed;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<ControlLink> control;
  PageAccess access;
  GuardedServer http;
  std::uint16_t port = 0;
  // The number of open event streams, compared with PageLimits::kMaxStreams.
  std::atomic<std::size_t> streams{0};
  // Set once by stop; it keeps the http thread from listening after a stop and keeps stop from
  // running twice.
  std::atomic<bool> stopped{false};
  // Guards the line limits, which all request workers share.
  std::mutex log_mutex;
  log::LineLimit login_lines, stream_lines;

  Impl(PageSettings s, std::shared_ptr<LiveFeed> f, std::shared_ptr<EventBus> b, std::shared_ptr<ControlLink> c)
      : settings(std::move(s)),
        feed(std::move(f)),
        bus(std::move(b)),
        control(std::move(c)),
        access(settings.token, is_loopback_address(settings.bind)) {}

  Access access_of(const httplib::Request& req) const {
    // Header values are held in strings here, so the views in Credentials stay valid for the call.
    const std::string authorization = req.get_header_value("Authorization");
    const std::string cookie = req.get_header_value("Cookie");
    return access.decide(Credentials{authorization, cookie});
  }

  void routes();
  json::Json channel_list() const;
  void serve_events(const httplib::Request& req, httplib::Response& res);
  void serve_edit(const httplib::Request& req, httplib::Response& res);
  void serve_login(const httplib::Request& req, httplib::Response& res);
};

json::Json PageServer::Impl::channel_list() const {
  json::Json list = json::Json::array();
  for (const auto& c : settings.channels) list.push_back(json::Json{{"id", c.id}, {"kind", c.kind}, {"label", c.label}});
  return list;
}

void PageServer::Impl::routes() {
  http.set_socket_options([](socket_t socket) {
    // Address reuse only: a second mixer on the same port must fail, not share it.
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // The server uses this factory for its task queue, so every connection runs on a BoundedPool
  // worker.
  http.new_task_queue = [] { return new BoundedPool(PageLimits::kWorkers, PageLimits::kMaxQueued); };
  // The library refuses bodies over kMaxBody; BudgetedStream's byte budget is sized from the same
  // limit.
  http.set_payload_max_length(PageLimits::kMaxBody);
  http.set_read_timeout(5s);
  http.set_write_timeout(5s);
  // A kept-alive connection may stay idle for 2 s between requests and may carry at most 100
  // requests.
  http.set_keep_alive_timeout(2);
  http.set_keep_alive_max_count(100);
  // Sent on every response: no MIME sniffing, no framing by other pages, no referrer and no
  // caching.
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"X-Frame-Options", "DENY"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});

  // Data and changes need the right to see; the page's files and its login do not.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Paths outside /api/ pass through; "/" makes its own check and redirects, and the page files
    // are public.
    if (!req.path.starts_with("/api/") || access_of(req).see) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer");
    refuse(res, 401, "this mixer's page needs its control token: log in, or send \"Authorization: Bearer TOKEN\"");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Errors the library makes get a JSON body like the handlers' refusals; a body a handler
    // already set is kept.
    if (res.body.empty()) refuse(res, res.status, status_text(res.status));
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    std::string what = "internal error";
    try {
      // An exception not derived from std::exception keeps the text "internal error".
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger().warn("page request failed: {}", what);
    refuse(res, 500, what);
  });

  auto asset = [](const std::string& path) {
    return [path](const httplib::Request&, httplib::Response& res) {
      const PageAsset* file = find_page_asset(path);
      // A route whose file is missing from the compiled assets answers 404.
      if (file == nullptr) return refuse(res, 404, "not found");
      res.set_content(std::string(file->body), std::string(file->content_type).c_str());
    };
  };
  http.Get("/", [this, page = asset("/index.html")](const httplib::Request& req, httplib::Response& res) {
    // Without a token, see is always true, so this redirect happens only when a token is required.
    if (!access_of(req).see) return res.set_redirect("/login", 303);
    page(req, res);
  });
  for (const auto& file : page_assets()) {
    // /index.html is served only through "/", behind the access check.
    if (file.path != "/index.html") http.Get(std::string(file.path), asset(std::string(file.path)));
  }
  http.Get("/login", asset("/login.html"));
  http.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { serve_login(req, res); });
  http.Post("/logout", [](const httplib::Request&, httplib::Response& res) {
    // Max-Age=0 tells the browser to drop the cookie; the session key itself stays valid for the
    // life of the process.
    res.set_header("Set-Cookie", std::string(PageAccess::kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    res.set_redirect("/login", 303);
  });

  http.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    // "writable" tells the page whether to offer controls; serve_edit checks access again on every
    // change.
    json::Json state{{"writable", access_of(req).change},
                     {"token_required", access.token_required()},
                     {"channels", channel_list()},
                     {"scene", feed->scene()},
                     {"meters", feed->meters()},
                     {"jack", feed->jack()},
                     {"sessions", feed->sessions()},
                     {"loudness_available", feed->loudness_available()}};
    reply_json(res, 200, state);
  });
  http.Get("/api/loudness",
           [this](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, feed->loudness()); });
  http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
  http.Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) { serve_edit(req, res); });
}

void PageServer::Impl::serve_login(const httplib::Request& req, httplib::Response& res) {
  // Without a token there is nothing to log into.
  if (!access.token_required()) return res.set_redirect("/", 303);
  // A request without a token field is compared as an empty candidate.
  const std::string candidate = req.has_param("token") ? req.get_param_value("token") : std::string();
  if (!access.token_matches(candidate)) {
    {
      // Rate-limited, so repeated wrong guesses do not flood the log; the lock exists because
      // workers share login_lines.
      std::lock_guard lock(log_mutex);
      log::warn_limited(logger(), login_lines, std::chrono::steady_clock::now(), "page login from {} refused: wrong token",
                        req.remote_addr);
    }
    return res.set_redirect("/login?wrong=1", 303);
  }
  // The cookie holds the per-process session key, not the token. HttpOnly hides it from scripts,
  // and SameSite=Strict keeps other sites' requests from carrying it.
  res.set_header("Set-Cookie", std::string(PageAccess::kCookieName) + "=" + access.session_cookie() +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  res.set_redirect("/", 303);
}

void PageServer::Impl::serve_events(const httplib::Request&, httplib::Response& res) {
  // Counted before the check: two streams opening at once cannot both take the last place.
  if (streams.fetch_add(1) >= PageLimits::kMaxStreams) {
    // fetch_add returned the count before this stream, so with kMaxStreams already open the new
    // stream sees kMaxStreams and gives its place back.
    streams.fetch_sub(1);
    {
      std::lock_guard lock(log_mutex);
      log::warn_limited(logger(), stream_lines, std::chrono::steady_clock::now(),
                        "page event stream refused: {} are open", PageLimits::kMaxStreams);
    }
    res.set_header("Retry-After", "5");
    return refuse(res, 503, "too many event streams are open");
  }
  // Holds the place taken above and gives it back when the stream ends, however it
  // ends. Never copied: each copy would give it back once more.
  struct Stream {
    explicit Stream(std::atomic<std::size_t>& places) : places(places) {}
    ~Stream() { places.fetch_sub(1); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    std::atomic<std::size_t>& places;
    std::uint64_t cursor = 0;
    bool started = false;
  };
  // Shared with the provider lambda; the place is given back when the last copy of that lambda is
  // destroyed.
  auto stream = std::make_shared<Stream>(streams);
  // Asks a reverse proxy not to buffer the stream, so events arrive as they are published.
  res.set_header("X-Accel-Buffering", "no");
  // Called again after each true return; false drops the connection, and sink.done() ends the
  // response.
  res.set_chunked_content_provider("text/event-stream", [bus = bus, stream](std::size_t, httplib::DataSink& sink) {
    std::vector<EventBus::Text> texts;
    std::string opening;
    if (!stream->started) {
      stream->started = true;
      // The browser's reconnect delay in milliseconds, sent once at the start.
      opening = "retry: 2000\n\n";
      // The first call sends the newest event of each kind at once, so a new page is complete
      // without waiting for changes.
      texts = bus->snapshot(stream->cursor);
    } else {
      texts = bus->wait_after(stream->cursor, kStreamBeat);
    }
    // Checked after the wait, which close() cuts short, so streams end promptly on stop.
    if (bus->closed()) {
      sink.done();
      return true;
    }
    if (!opening.empty() && !sink.write(opening.data(), opening.size())) return false;
    if (texts.empty()) {
      static constexpr std::string_view kBeat = ": beat\n\n";  // shows a dead connection
      return sink.write(kBeat.data(), kBeat.size());
    }
    for (const auto& text : texts) {
      if (!sink.write(text->data(), text->size())) return false;
    }
    return true;
  });
}

void PageServer::Impl::serve_edit(const httplib::Request& req, httplib::Response& res) {
  // The checks run in order: the right to change, the content type, the origin, the host name,
  // valid JSON, check_edit; only then is the control plane asked.
  if (!access_of(req).change) {
    return refuse(res, 403, access.token_required() ? "this mixer's page needs its control token to change things"
                                                    : "this page is read-only: it listens beyond loopback without a "
                                                      "control token");
  }
  // A page of another site cannot send JSON here without asking first (which is never
  // granted), nor pass for this one.
  if (req.get_header_value("Content-Type").find(kJson) != 0) return refuse(res, 415, "send the change as application/json");
  // The content type must begin with application/json; a charset parameter after it is accepted.
  const std::string host = req.get_header_value("Host");
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
    return refuse(res, 403, "a change must come from this mixer's own page");
  }
  // Without a token, loopback is the only guard: a name that some site made point here
  // is not this host.
  const std::string_view name = host_name(host);
  // localhost or an address literal passes; any other host name is refused.
  if (!access.token_required() && name != "localhost" && !is_address_literal(name)) {
    return refuse(res, 403, "a change must name this mixer by its address");
  }
  json::Json body;
  try {
    body = json::parse(req.body);
  } catch (const std::exception& e) {
    return refuse(res, 400, std::string("not JSON: ") + e.what());
  }
  if (auto refusal = check_edit(body, settings.channels)) return refuse(res, refusal->status, refusal->message);
  // Any token in the body is dropped; ControlLink adds the configured one.
  body.erase("token");
  // tell returns either the error reply or the resulting state wrapped as
  // {"kind":"state","state":...}.
  auto answer = control->tell(std::move(body), kEditTimeout);
  if (!answer) return refuse(res, 503, "the control plane did not answer (a reload may be under way)");
  // The control plane refused the change; its message goes back to the page with 422.
  if ((*answer)["kind"] == "error") return refuse(res, 422, (*answer).value("message", "refused"));
  json::Json scene = (*answer)["state"];
  // The wrapped state is the raw reply, which still carries its own "kind".
  scene.erase("kind");
  // Stores the new scene and publishes it to every stream now rather than at the next poll.
  feed->take_scene(scene);
  reply_json(res, 200, json::Json{{"ok", true}, {"scene", std::move(scene)}});
}

PageServer::PageServer(PageSettings settings, std::shared_ptr<LiveFeed> feed, std::shared_ptr<EventBus> bus,
                       std::shared_ptr<ControlLink> control)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(feed), std::move(bus), std::move(control))) {
  // Routes are set before binding; the server begins listening only in start.
  impl_->routes();
  const auto& s = impl_->settings;
  with_context("binding HTTP server on " + address_text(s.bind, s.port), [&] {
    // Port 0 lets the OS pick a port; port() then reports the one chosen.
    if (s.port == 0) {
      const int port = impl_->http.bind_to_any_port(s.bind);
      // The library reports no errno, so bind_failure recovers the reason by trying the bind
      // itself.
      if (port <= 0) throw bind_failure(s.bind, 0);
      impl_->port = static_cast<std::uint16_t>(port);
    } else {
      if (!impl_->http.bind_to_port(s.bind, s.port)) throw bind_failure(s.bind, s.port);
      impl_->port = s.port;
    }
  });
}

PageServer::~PageServer() { stop(); }

// Waits at most 400 × 5 ms = 2 s for listening to begin, then logs the address.
void PageServer::start() {
  with_context("spawn http thread", [&] {
    spawn_detached("http", [impl = impl_] {
      // A stop before this thread runs keeps it from listening at all.
      if (!impl->stopped) impl->http.listen_after_bind();
    });
  });
  // Until it listens, stop() could not end it.
  for (int i = 0; i < 400 && !impl_->http.is_running() && !impl_->stopped; ++i) std::this_thread::sleep_for(5ms);
  const auto& s = impl_->settings;
  logger().info("operator's page on http://{}/", address_text(s.bind, impl_->port));
  // The same condition as read_only: the page is open beyond loopback and no token is set.
  if (!impl_->access.token_required() && !is_loopback_address(s.bind)) {
    logger().warn(
        "operator's page on http://{}/ is read-only: it is open beyond loopback and no control token guards it "
        "(--control-token-file makes it read-write for those who have the token)",
        address_text(s.bind, impl_->port));
  }
}

void PageServer::stop() {
  // exchange makes the rest of stop run once, whether called directly or from the destructor.
  if (impl_->stopped.exchange(true)) return;
  // Closing the bus first ends every stream's wait, so the workers serving streams can finish
  // while the server stops.
  impl_->bus->close();
  impl_->http.stop();
}

std::uint16_t PageServer::port() const { return impl_->port; }

bool PageServer::read_only() const { return !impl_->access.token_required() && !is_loopback_address(impl_->settings.bind); }

}  // namespace vantle::web
