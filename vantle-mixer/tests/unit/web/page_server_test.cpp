// The operator's page's HTTP layer on real sockets, with a real control server behind
// it: who may look and who may change (token, cookie, bind address), changes that take
// the control plane's path and checks, refusals of bad input with a clear status, the
// bounds on event streams and request sizes, and a clean stop that frees the port.
#include "web/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "config/scene.hpp"
#include "control/server.hpp"
#include "handoff/loudness_rings.hpp"
#include "meters/loudness.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "util/error.hpp"

namespace vantle::web {
namespace {

using namespace std::chrono_literals;
using config::Bus;
using ::testing::HasSubstr;

constexpr const char* kSecret = "page secret, not a guess";

config::Config mixer_config() {
  config::Config config;
  config.control_port = 0;
  config::ChannelConfig mic;
  mic.id = "mic";
  mic.label = "Studio mic";
  mic.kind = config::ChannelKind::kMono;
  mic.main_gain = 0.5f;
  config::ChannelConfig tape;
  tape.id = "tape";
  config.channels = {mic, tape};
  return config;
}

// Connects to the page on loopback, sends `bytes` as they are and returns what comes
// back until the server closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait = 3000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class PageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (page_) page_->stop();
    stop_->request_stop();
  }

  // A control server, the feed and the page, as a `Mixer` builds them.
  void serve(const std::string& bind = "127.0.0.1", bool with_token = false) {
    const auto config = mixer_config();
    std::shared_ptr<const protocol::ControlToken> token;
    if (with_token) token = std::make_shared<const protocol::ControlToken>(kSecret);
    scene_ = std::make_shared<engine::LiveScene>(config::default_scene(config), 1, 48000);
    auto [command_sender, command_receiver] = broadcast::CommandChannel::open();
    auto [reload_sender, reload_receiver] = control::ReloadChannel::open();
    commands_.emplace(std::move(command_receiver));
    reloads_.emplace(std::move(reload_receiver));
    auto [loudness_feed, loudness_source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(48000));
    auto loudness = std::make_shared<meters::LoudnessMeters>(48000, std::move(loudness_source));
    auto control = std::make_unique<control::ControlServer>(
        config, control::ControlLinks{scene_, std::move(command_sender), std::move(reload_sender), token, loudness});
    const auto control_at = control->local_endpoint();
    control::ControlServer::start(std::move(control), Lifeline(running_, stop_));

    stats_ = std::make_shared<handoff::EngineStats>(48000, 256, 0);
    meters_ = std::make_shared<Published<meters::MeterFrame>>();
    status_ = std::make_shared<Published<broadcast::SidecarTexts>>();
    auto link = std::make_shared<ControlLink>(control_at, token ? std::optional<std::string>(kSecret) : std::nullopt);
    auto bus = std::make_shared<EventBus>();
    feed_ = std::make_shared<LiveFeed>(FeedSources{{"mic", "tape"}, meters_, status_, stats_, link}, bus);
    PageSettings settings{bind, 0, token, {{"mic", "Studio mic", "mono"}, {"tape", "tape", "stereo"}}};
    page_ = std::make_unique<PageServer>(settings, feed_, bus, link);
    LiveFeed::start(feed_, Lifeline(running_, stop_));
    page_->start();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", page_->port());
    c.set_read_timeout(5s);
    return c;
  }

  httplib::Result post(const std::string& body, httplib::Headers headers = {}) const {
    return client().Post("/api/control", headers, body, "application/json");
  }

  config::Scene scene() const { return *scene_->load(); }

  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<engine::LiveScene> scene_;
  std::optional<broadcast::CommandChannel::Receiver> commands_;
  std::optional<control::ReloadChannel::Receiver> reloads_;
  std::shared_ptr<handoff::EngineStats> stats_;
  std::shared_ptr<Published<meters::MeterFrame>> meters_;
  std::shared_ptr<Published<broadcast::SidecarTexts>> status_;
  std::shared_ptr<LiveFeed> feed_;
  std::unique_ptr<PageServer> page_;
};

TEST_F(PageTest, WithoutATokenLoopbackMayChangeAndAnyOtherBindOnlyLook) {
  struct Case {
    const char* bind;
    bool writable;
    int edit_status;
  };
  for (const auto& c : {Case{"127.0.0.1", true, 200}, Case{"0.0.0.0", false, 403}}) {
    SCOPED_TRACE(c.bind);
    auto& log = test::LogCapture::of("vantle_mixer::web");
    log.clear();
    serve(c.bind);
    auto state = client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    const auto body = json::parse(state->body);
    EXPECT_EQ(body["writable"], c.writable);
    EXPECT_EQ(body["channels"][0]["label"], "Studio mic");

    auto edit = post(R"({"op":"set_fader","channel":"mic","bus":"main","gain":0.25})");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->status, c.edit_status) << edit->body;
    EXPECT_EQ(scene().channels[0].send[Bus::kMain], c.writable ? 0.25f : 0.5f);
    EXPECT_EQ(log.matching("is read-only").size(), c.writable ? 0u : 1u);
    TearDown();
    stop_ = std::make_shared<StopSignal>();
  }
}

TEST_F(PageTest, WithATokenOnlyItsBearerOrALoggedInBrowserGetsIn) {
  serve("127.0.0.1", true);
  auto c = client();
  // Nothing without the token; the page itself sends a browser to the login form.
  EXPECT_EQ(c.Get("/api/state")->status, 401);
  EXPECT_EQ(c.Get("/api/loudness")->status, 401);
  EXPECT_EQ(c.Get("/api/events")->status, 401);
  auto page = c.Get("/");
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  EXPECT_EQ(c.Get("/login")->status, 200);
  EXPECT_EQ(c.Get("/api/state", {{"Authorization", "Bearer a guess"}})->status, 401);
  EXPECT_EQ(c.Get("/api/state", {{"Cookie", "vantle_page=forged"}})->status, 401);

  // A bearer header opens the API and may change things; the change reaches a control
  // plane that refuses requests without the token, so the page carried it.
  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kSecret}};
  auto state = c.Get("/api/state", bearer);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(json::parse(state->body)["writable"], true);
  auto edit = post(R"({"op":"set_pan","channel":"tape","pan":-0.5})", bearer);
  EXPECT_EQ(edit->status, 200) << edit->body;
  EXPECT_EQ(scene().channels[1].pan, -0.5f);

  // The login form: a wrong token sets no cookie, the right one a cookie that opens
  // the page and its API but is not the token itself.
  auto wrong = c.Post("/login", "token=guess", "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong->status, 303);
  EXPECT_EQ(wrong->get_header_value("Location"), "/login?wrong=1");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = c.Post("/login", httplib::Params{{"token", kSecret}});
  ASSERT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, ::testing::Not(HasSubstr(kSecret)));
  const httplib::Headers browser = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(c.Get("/", browser)->status, 200);
  edit = post(R"({"op":"set_mute","channel":"mic","bus":"cue","muted":true})", browser);
  EXPECT_EQ(edit->status, 200) << edit->body;
  EXPECT_EQ(scene().channels[0].muted[Bus::kCue], 1.0f);
}

TEST_F(PageTest, ChangesAreCheckedAndRefusedWithAClearStatus) {
  serve();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
    httplib::Headers headers = {};
    const char* content_type = "application/json";
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"op\":", 400, "not JSON"},
      {"no op", R"({"channel":"mic"})", 400, "\"op\""},
      {"gain not a number", R"({"op":"set_fader","channel":"mic","bus":"main","gain":"loud"})", 400,
       "expected a number"},
      {"missing gain", R"({"op":"set_fader","channel":"mic","bus":"main"})", 400, "missing field `gain`"},
      {"muted not a bool", R"({"op":"set_mute","channel":"mic","bus":"main","muted":1})", 400, "muted"},
      {"unknown channel", R"({"op":"set_fader","channel":"drums","bus":"main","gain":0.1})", 422,
       "unknown channel 'drums'"},
      {"unknown bus", R"({"op":"set_fader","channel":"mic","bus":"aux","gain":0.1})", 422, "unknown bus 'aux'"},
      {"unknown master", R"({"op":"set_master","bus":"aux_relay","gain":0.1})", 422, "unknown bus"},
      {"gain beyond a float", R"({"op":"set_master","bus":"main","gain":1e39})", 400, "out of range"},
      {"not a page change", R"({"op":"reload_config","config":{}})", 403, "does not change \"reload_config\""},
      {"form post", R"({"op":"set_master","bus":"main","gain":0.1})", 415, "application/json", {}, "text/plain"},
      {"another site", R"({"op":"set_master","bus":"main","gain":0.1})", 403, "own page",
       {{"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Post("/api/control", c.headers, c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_THAT(json::parse(res->body)["error"].get<std::string>(), HasSubstr(c.message));
  }
  // None of them reached the scene.
  EXPECT_EQ(scene().channels[0].send[Bus::kMain], 0.5f);
  EXPECT_EQ(scene().buses[Bus::kMain].gain, 1.0f);

  // A change that passes is one control request: its answer is the scene after it.
  auto res = post(R"({"op":"set_master","bus":"cue_relay","gain":0.75})", {{"Origin", "http://127.0.0.1"}});
  // The origin names the page's own host and port, or it is another site.
  EXPECT_EQ(res->status, 403);
  res = client().Post("/api/control", R"({"op":"set_master","bus":"cue_relay","gain":0.75})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["scene"]["cue_relay_gain"], 0.75);
  EXPECT_EQ(scene().buses[Bus::kCue].relay_gain, 0.75f);
}

TEST_F(PageTest, LoudnessIsShownOnlyWhenTheControlPlaneKnowsIt) {
  serve();
  auto res = client().Get("/api/loudness");
  ASSERT_EQ(res->status, 200);
  const auto body = json::parse(res->body);
  EXPECT_EQ(body["target_lufs"], -23.0);
  json::Json shown;
  EXPECT_TRUE(test::eventually(
      [&] {
        shown = json::parse(client().Get("/api/loudness")->body);
        return shown["available"] == true;
      },
      3s));
  // Nothing played yet: every bus is there, with nothing measured.
  EXPECT_TRUE(shown["figures"]["buses"]["main"]["momentary_lufs"].is_null()) << shown.dump();
}

TEST_F(PageTest, EventsStreamMetersTenTimesASecondToABoundedNumberOfStreams) {
  serve();
  meters::MeterFrame frame;
  frame.channel_count = 2;
  frame.channels[meters::kInput][0] = {0.5f, 0.25f};
  frame.bus_out[Bus::kMain] = 1.0f;
  meters_->publish(frame);

  // One stream for a second: at least ten meter events, with the levels in dBFS.
  std::string received;
  const auto start = std::chrono::steady_clock::now();
  auto c = client();
  c.Get("/api/events", [&](const char* data, std::size_t length) {
    received.append(data, length);
    return std::chrono::steady_clock::now() - start < 1s;
  });
  std::size_t meters_events = 0;
  for (std::size_t at = 0; (at = received.find("event: meters\n", at)) != std::string::npos; ++at) ++meters_events;
  EXPECT_GE(meters_events, 10u);
  EXPECT_THAT(received, HasSubstr(R"("input":[[-6.0,-12.0],[null,null]])"));
  EXPECT_THAT(received, HasSubstr(R"("buses":{"main":0.0,)"));
  EXPECT_THAT(received, HasSubstr("event: state\n"));

  // Every place taken: the next stream is refused at once, and a place given back is free again.
  std::vector<std::thread> holders;
  std::atomic<bool> release{false};
  std::atomic<int> opened{0};
  for (std::size_t i = 0; i < PageLimits::kMaxStreams; ++i) {
    holders.emplace_back([&] {
      auto holder = client();
      bool counted = false;
      holder.Get("/api/events", [&](const char*, std::size_t) {
        if (!counted) opened.fetch_add(1);
        counted = true;
        return !release.load();
      });
    });
  }
  EXPECT_TRUE(test::eventually([&] { return opened.load() == static_cast<int>(PageLimits::kMaxStreams); }, 5s));
  // Read with a bound: a stream wrongly granted would never end.
  std::string refused_body;
  auto refused = client().Get("/api/events", [&](const char* data, std::size_t length) {
    refused_body.append(data, length);
    return refused_body.size() < 4096;
  });
  EXPECT_EQ(refused.error(), httplib::Error::Success);
  if (refused) {
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  }
  EXPECT_THAT(refused_body, HasSubstr("too many event streams"));
  // Ordinary requests still get through beside the streams.
  EXPECT_EQ(client().Get("/api/state")->status, 200);
  release = true;
  for (auto& holder : holders) holder.join();
  EXPECT_TRUE(test::eventually(
      [&] {
        std::string body;
        client().Get("/api/events", [&](const char* data, std::size_t length) {
          body.append(data, length);
          return false;
        });
        return body.find("retry: ") != std::string::npos;
      },
      5s));
}

TEST_F(PageTest, MalformedOversizedAndEndlessRequestsAreRefused) {
  serve();
  const auto port = page_->port();
  EXPECT_THAT(raw_exchange(port, "NONSENSE\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(raw_exchange(port, "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("HTTP/1.1 414"));
  EXPECT_THAT(raw_exchange(port, "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), HasSubstr("HTTP/1.1 404"));

  // Headers without end: refused once they pass the budget, not kept in memory.
  std::string flood = "GET /api/state HTTP/1.1\r\nHost: x\r\n";
  while (flood.size() < 200 * 1024) flood += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  EXPECT_THAT(raw_exchange(port, flood), HasSubstr("HTTP/1.1 400"));

  // A client that sends half a request and waits is dropped within the read timeout;
  // one that announces a body beyond the bound is refused once it stops sending.
  // Others are served meanwhile.
  std::string slow_answer, huge_answer;
  const auto start = std::chrono::steady_clock::now();
  std::thread slow([&] { slow_answer = raw_exchange(port, "GET /api/state HTTP/1.1\r\nHo", 8000ms); });
  std::thread huge([&] {
    huge_answer = raw_exchange(port,
                               "POST /api/control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100000000\r\n\r\n",
                               8000ms);
  });
  EXPECT_EQ(client().Get("/api/state")->status, 200);
  slow.join();
  huge.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7500ms);
  EXPECT_THAT(slow_answer, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(huge_answer, HasSubstr("HTTP/1.1 413"));
}

TEST_F(PageTest, StoppingFreesThePortAtOnceForTheNextServer) {
  serve();
  const auto port = page_->port();
  std::atomic<bool> ended{false};
  std::thread stream([&] {
    client().Get("/api/events", [&](const char*, std::size_t) { return true; });
    ended = true;
  });
  std::this_thread::sleep_for(300ms);
  // Another server cannot share a port in use.
  auto link = std::make_shared<ControlLink>(net::Endpoint::loopback(9), std::nullopt);
  auto bus = std::make_shared<EventBus>();
  auto feed = std::make_shared<LiveFeed>(FeedSources{{}, nullptr, nullptr, stats_, link}, bus);
  try {
    PageServer second(PageSettings{"127.0.0.1", port, nullptr, {}}, feed, bus, link);
    ADD_FAILURE() << "a second server bound a port in use";
  } catch (const Error& e) {
    EXPECT_THAT(e.joined(), HasSubstr("binding HTTP server on 127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(e.joined(), HasSubstr("in use"));
  }

  page_->stop();
  EXPECT_TRUE(test::eventually([&] { return ended.load(); }, 3s));
  stream.join();
  PageServer next(PageSettings{"127.0.0.1", port, nullptr, {}}, feed, bus, link);
  next.start();
  EXPECT_EQ(httplib::Client("127.0.0.1", port).Get("/api/state")->status, 200);
  next.stop();
}

TEST(PeakDb, LinearPeaksReadAsDbfsToATenth) {
  struct Case {
    float peak;
    json::Json db;
  };
  for (const auto& c : {Case{1.0f, 0.0}, Case{0.5f, -6.0}, Case{0.25f, -12.0}, Case{2.0f, 6.0}, Case{1e-6f, -120.0},
                        Case{0.0f, nullptr}, Case{-1.0f, nullptr}}) {
    EXPECT_EQ(peak_db(c.peak), c.db) << c.peak;
  }
}

}  // namespace
}  // namespace vantle::web
