// The vantle-ctl tool against a scripted mixer: a loopback socket records each
// request datagram and answers it as the mixer would (or stays silent), and the
// tool's requests, output and exit status are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::ctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Compared without regard to member order: the mixer reads members in any order.
using Plain = nlohmann::json;

// The configuration reply: six buses and two channels, mic (mono) and music (stereo), in that
// order. The tool names the rows of a state table from this list, so the channel order here must
// match the rows of kStateReply and the index map in MixerModel::apply.
constexpr const char* kConfigReply =
    R"({"kind":"config","buses":[{"id":"main","label":"Main"},{"id":"monitor","label":"Monitor"},)"
    R"({"id":"cue","label":"Cue"},{"id":"main_relay","label":"Main Relay"},)"
    R"({"id":"monitor_relay","label":"Monitor Relay"},{"id":"cue_relay","label":"Cue Relay"}],)"
    R"("channels":[{"id":"mic","kind":"mono","label":"Microphone"},{"id":"music","kind":"stereo","label":"music"}],)"
    R"("ramp_ms":150})";

// The state the model starts from and the stuck mixer never leaves. Its values feed expected text
// elsewhere: mic's main send 0.5 prints as "0.500 (-6.0 dB)" and its monitor is muted, music's
// sends are 1, 0 and 0, the monitor master 0.8 shows as -1.9 dB, the cue relay gain 2.0 as 6.0 dB,
// and only the main bus has a plugin.
constexpr const char* kStateReply =
    R"({"kind":"state","name":"default","channels":[)"
    R"({"main":0.5,"monitor":1.0,"cue":0.0,"main_muted":0.0,"monitor_muted":1.0,"cue_muted":0.0,"pan":-0.25},)"
    R"({"main":1.0,"monitor":0.0,"cue":0.0,"main_muted":0.0,"monitor_muted":0.0,"cue_muted":0.0,"pan":0.0}],)"
    R"("main_gain":1.0,"monitor_gain":0.8,"cue_gain":1.0,"main_relay_gain":1.0,"main_relay_on":true,)"
    R"("monitor_relay_gain":1.0,"monitor_relay_on":false,"cue_relay_gain":2.0,"cue_relay_on":true,)"
    R"("main_dsp_plugins":[{"type":"echo","delay_ms":250.0,"feedback":0.3,"mix":0.25}],)"
    R"("monitor_dsp_plugins":[],"cue_dsp_plugins":[]})";

// Ports grouped by client under capture and playback; the expected printout keeps capture first
// and the clients in the order given here.
constexpr const char* kPortsReply =
    R"({"kind":"available_ports","capture":[{"client":"system","ports":["system:capture_1","system:capture_2"]}],)"
    R"("playback":[{"client":"rec","ports":["rec:in_1"]},{"client":"system","ports":["system:playback_1"]}]})";

// One output port connected to two inputs and one input port with no connections; the first is
// expected to print as "-> a, b", the second with no arrow.
constexpr const char* kGraphReply =
    R"({"kind":"jack_graph","clients":[{"name":"system","ports":[)"
    R"({"name":"system:capture_1","direction":"output","connections":["vantle-mixer:mic_in","rec:in_1"]},)"
    R"({"name":"system:playback_1","direction":"input","connections":[]}]}]})";

// One key with an action and one whose action is null; the null one is expected to print as "(no
// action)".
constexpr const char* kMidiReply =
    R"({"kind":"midi_state","channel":"mic","last_key":{"action":"select:mic","note":"C4","timestamp_ms":1200,)"
    R"("velocity":100},"mode":"channel_control","recent_keys":[{"action":null,"note":"D4","timestamp_ms":900,)"
    R"("velocity":64},{"action":"select:mic","note":"C4","timestamp_ms":1200,"velocity":100}]})";

// Loudness for three buses: cue with every measurement null, main with all of them, and monitor
// with a null range and a nonzero dropped count. The printed table turns each null into "-", and
// rounding to one decimal shows -22.96 as -23.0 and -1.25 as -1.2.
constexpr const char* kLoudnessReply =
    R"({"kind":"loudness","buses":{"cue":{"dropped":0,"integrated_lufs":null,"momentary_lufs":null,"range_lu":null,)"
    R"("short_term_lufs":null,"true_peak_dbtp":null},"main":{"dropped":0,"integrated_lufs":-23.04,)"
    R"("momentary_lufs":-22.96,"range_lu":4.5,"short_term_lufs":-23.1,"true_peak_dbtp":-1.25},)"
    R"("monitor":{"dropped":1024,"integrated_lufs":-30.0,"momentary_lufs":-70.5,"range_lu":null,)"
    R"("short_term_lufs":-35.2,"true_peak_dbtp":-12.0}},"target_lufs":-23.0})";

// The answer to register_relay, expected to print as "bus: cue" and "delay: 120.0 ms".
constexpr const char* kWelcomeReply = R"({"kind":"welcome","bus":"cue","delay_ms":120.0})";
// A successful reload; a failing one carries its message in "error", which the tool is expected to
// show after "reload failed:".
constexpr const char* kReloadOk = R"({"kind":"reload_result","success":true,"error":null})";

// The running configuration as the mixer sends it: "kind" first, then the members
// in ascending order, floats widened.
std::string full_config_reply() {
  // Only one field differs from a default configuration, enough to put a float that has no exact
  // binary form into the reply.
  config::Config c;
  config::ChannelConfig mic;
  mic.id = "mic";
  // 0.8f widened to double is about 0.800000011920929; FullConfigPrintsWhatAReloadTakesBack checks
  // that this long form does not appear in what the tool prints.
  mic.main_gain = 0.8f;
  c.channels.push_back(mic);
  json::Json reply = {{"kind", "full_config"}};
  // Serialised, then reparsed as nlohmann::json, whose objects keep their members in a sorted map,
  // so the loop below walks them in ascending name order.
  const Plain sorted = Plain::parse(config::config_to_json(c, config::FloatForm::kWidened).dump());
  // Each value crosses from nlohmann::json to the project's json::Json through its text; "kind"
  // was set before any of them.
  for (const auto& [name, value] : sorted.items()) reply[name] = json::parse(value.dump());
  return reply.dump();
}

// What the mixer answers to each op when all goes well; nothing for the others. The
// changes act on a live state that starts as kStateReply, as the mixer's do: an
// unknown channel changes nothing, a pan is kept within -1..1.
class MixerModel {
 public:
  // Queries get a fixed answer, or for get_state the live state. Every other op, known or not,
  // goes to apply and gets no reply, so this model answers a change only by changing its state.
  std::vector<std::string> operator()(const Plain& request) {
    const std::string op = request.value("op", "");
    if (op == "get_config") return {kConfigReply};
    // Until the first change the literal text goes out, so a test that prints the reply with
    // --json can compare it byte for byte with kStateReply; after a change the reply is
    // re-serialised from state_.
    if (op == "get_state") return {changed_ ? state_.dump() : std::string(kStateReply)};
    if (op == "get_full_config") return {full_config_reply()};
    if (op == "get_available_ports") return {kPortsReply};
    if (op == "get_jack_graph") return {kGraphReply};
    if (op == "get_midi_state") return {kMidiReply};
    if (op == "register_relay") return {kWelcomeReply};
    if (op == "reload_config") return {kReloadOk};
    if (op == "get_loudness") return {kLoudnessReply};
    apply(op, request);
    return {};
  }

 private:
  // Changes state_ the way the tool's read-back expects to find them, so a confirmation that
  // compares get_state with what was sent succeeds.
  void apply(const std::string& op, const Plain& r) {
    // Row index per channel id, in the order kStateReply lists its channels. Any other channel
    // leaves row null, so per-channel ops change nothing and the tool's read-back still shows the
    // old value.
    const std::map<std::string, std::size_t> rows = {{"mic", 0}, {"music", 1}};
    json::Json* row = nullptr;
    if (r.contains("channel") && rows.count(r["channel"].get<std::string>()) != 0) {
      row = &state_["channels"][rows.at(r["channel"].get<std::string>())];
    }
    // Carries a request value from nlohmann::json to json::Json through its text, so numbers and
    // arrays arrive as the tool sent them.
    const auto value = [](const Plain& v) { return json::parse(v.dump()); };
    if (op == "set_fader" && row != nullptr) (*row)[r["bus"].get<std::string>()] = value(r["gain"]);
    // A pan is clamped to -1..1, so set-pan music 3 is stored as 1.0, the value the confirmation
    // cases expect the tool to name as wanted.
    if (op == "set_pan" && row != nullptr) (*row)["pan"] = std::clamp(r["pan"].get<double>(), -1.0, 1.0);
    // A mute is stored as 1.0 or 0.0, in the numeric form kStateReply uses for its *_muted
    // members, not as a boolean.
    if (op == "set_mute" && row != nullptr) (*row)[r["bus"].get<std::string>() + "_muted"] = r["muted"] == true ? 1.0 : 0.0;
    // Bus and feed names become state members by suffix: set_master on cue_relay writes
    // cue_relay_gain, set_relay_on for monitor writes monitor_relay_on, and set_bus_dsp on cue
    // writes cue_dsp_plugins.
    if (op == "set_master") state_[r["bus"].get<std::string>() + "_gain"] = value(r["gain"]);
    if (op == "set_relay_on") state_[r["feed"].get<std::string>() + "_relay_on"] = value(r["on"]);
    if (op == "set_bus_dsp") state_[r["bus"].get<std::string>() + "_dsp_plugins"] = value(r["plugins"]);
    // A scene replaces the whole state: "kind" goes back in first and every member of the sent
    // scene is copied, so the name becomes the scene's ("live" for kScene) and members the scene
    // lacks disappear.
    if (op == "set_scene") {
      const json::Json scene = value(r["scene"]);
      state_ = json::Json{{"kind", "state"}};
      for (const auto& [name, v] : scene.items()) state_[name] = v;
    }
    // Set for every op that reaches apply, even one that changed nothing, so from then on
    // get_state serves the re-serialised state_ rather than the literal.
    changed_ = true;
  }

  // Parsed once per model; each FakeMixer built with the default answer owns its own model, so one
  // case never sees another's changes.
  json::Json state_ = json::parse(kStateReply);
  // Selects between the literal kStateReply and state_.dump() when get_state is answered.
  bool changed_ = false;
};

// A mixer that takes no change: its state stays kStateReply whatever it is sent.
std::vector<std::string> answer_like_a_stuck_mixer(const Plain& request) {
  // Only the two reads the tool uses for naming and confirming are answered; every change is
  // dropped without a reply, so a confirming tool reads kStateReply back and finds its change
  // missing.
  const std::string op = request.value("op", "");
  if (op == "get_config") return {kConfigReply};
  if (op == "get_state") return {kStateReply};
  return {};
}

// One datagram as the fake mixer received it.
struct Request {
  std::string text;
  Plain value;  // null when the text is not JSON
  // The sender's address, compared across requests to show that the tool sent its follow-up
  // requests from the same socket.
  net::Endpoint from;
};

// The mixer's control socket on a free loopback port. A thread answers each request
// with what `answer` gives for it, sent back to the request's source.
class FakeMixer {
 public:
  using Answer = std::function<std::vector<std::string>(const Plain&)>;

  // Bound to port 0 on loopback, so the system picks a free port, which address() reads back.
  explicit FakeMixer(Answer answer = MixerModel())
      : socket_(net::UdpSocket::create()), answer_(std::move(answer)) {
    socket_.bind(net::Endpoint::loopback(0));
    // The timeout makes receive return now and then without a datagram, so serve() sees stop_ and
    // the destructor's join can end.
    socket_.set_receive_timeout(20);
    // Started after the socket is bound and the answer stored, so serve() never runs on a
    // half-built object.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before join; serve() notices it after its next timeout or datagram.
  ~FakeMixer() {
    stop_ = true;
    thread_.join();
  }

  // The loopback address with the bound port, in the HOST:PORT form --to takes.
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

  // The requests so far, once there are `count` of them or `within` has passed.
  std::vector<Request> requests(std::size_t count = 0, std::chrono::milliseconds within = 2s) {
    // wait_for with a predicate returns at once if count requests have already arrived, and so
    // always for count 0; otherwise it waits up to within. A copy is returned, so later arrivals
    // do not change it.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, within, [&] { return requests_.size() >= count; });
    return requests_;
  }

  // Sent before each answer, from a socket at another address.
  void set_impostor(std::string text) {
    // Under the lock because serve() reads the string on its own thread.
    std::lock_guard lock(mutex_);
    impostor_ = std::move(text);
  }

 private:
  void serve() {
    // 65536 bytes holds the largest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      std::size_t length = 0;
      net::Endpoint from;
      Status error;
      // A timeout or a receive error leaves nothing to answer; the loop goes back to check stop_.
      if (socket_.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) continue;
      Request r{std::string(reinterpret_cast<const char*>(buffer.data()), length), Plain(), from};
      // Parsed without exceptions; text that is not JSON gives a discarded value, turned into null
      // on the next line so the answer and the tests see null.
      r.value = Plain::parse(r.text, nullptr, false);
      if (r.value.is_discarded()) r.value = Plain();
      // Called only on this thread, so a stateful answer such as MixerModel needs no lock of its
      // own.
      const auto replies = answer_(r.value);
      // Copied under the lock so set_impostor can run meanwhile without the string changing in
      // use.
      std::string impostor;
      {
        std::lock_guard lock(mutex_);
        impostor = impostor_;
      }
      // The impostor goes out only when a genuine answer follows, and always just before it, so a
      // tool that took the first datagram to arrive would take the impostor's.
      if (!impostor.empty() && !replies.empty()) {
        // A fresh socket that is never bound sends from a port the system picks, so its datagram
        // comes from an address other than the mixer's.
        auto other = net::UdpSocket::create();
        other.send_to(bytes(impostor), from);
      }
      // Every reply goes to the request's source, the socket the tool sent from.
      for (const auto& reply : replies) socket_.send_to(bytes(reply), from);
      // Logged only after the replies are sent, so a test that has seen count requests knows each
      // of them has been answered.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      arrived_.notify_all();
    }
  }

  // A view over the string's bytes, used only within the send call while the string is alive.
  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  net::UdpSocket socket_;
  Answer answer_;
  // Empty means no impostor.
  std::string impostor_;
  // Atomic because the destructor writes it on the test's thread while serve() reads it on its
  // own.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Every request in arrival order, across all runs of the tool against this mixer.
  std::vector<Request> requests_;
  std::thread thread_;
};

struct Outcome {
  // Stays -1 only until the process result replaces it.
  int status = -1;
  std::string out, err;
  // Wall time around the whole run, tool start-up included; tests use it as a lower or upper bound
  // on how long the tool waited.
  std::chrono::milliseconds took{};
};

// Runs the built tool with args for at most 30 seconds; env maps each variable to a value or to
// nullopt, which leaves it unset.
Outcome ctl(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), vantle::test::ctl_binary());
  // emplace keeps an entry the caller gave, so these two are unset only when the test sets
  // neither; the tool then cannot pick up an address or a token file from the environment the
  // tests run in.
  env.emplace("VANTLE_CTL_TO", std::nullopt);
  env.emplace("CONTROL_TOKEN_FILE", std::nullopt);
  const auto start = Clock::now();
  auto result = test::Process::run({std::move(args), std::move(env), {}}, 30s);
  return {result.status, result.out, result.err,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

Outcome ctl_to(const FakeMixer& mixer, std::vector<std::string> args) {
  // The address goes in front of the command, as a global option.
  args.insert(args.begin(), {"--to", mixer.address()});
  return ctl(std::move(args));
}

// Binary mode keeps "\r\n" as written, which the token test relies on; the path is returned for
// use as an argument.
std::string write(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A whole-line match: a line that merely contains the text does not count.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : test::lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The line of a table that begins with `first` followed by a space.
std::string row(const std::string& text, const std::string& first) {
  for (const auto& l : test::lines_of(text)) {
    // rfind at position 0 is a prefix test. The added space keeps "mic" from matching a longer
    // name, and a leading space in first, as in "  main", picks the indented rows rather than a
    // table row of the same name. The first match wins; empty if none.
    if (l.rfind(first + " ", 0) == 0) return l;
  }
  return "";
}

// Each of `parts` in `line`, in this order.
::testing::AssertionResult in_order(const std::string& line, const std::vector<std::string>& parts) {
  // Each search starts where the previous part ended, so the parts must appear in order and
  // without overlap: one "-inf dB" cannot count for two parts.
  std::size_t at = 0;
  for (const auto& p : parts) {
    auto found = line.find(p, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "'" << p << "' not found in order in '" << line << "'";
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// A complete scene for one channel, named "live"; written as a file for set-scene and, with
// cue_gain cut out, as an incomplete one.
constexpr const char* kScene =
    R"({"name":"live","channels":[{"main":1,"monitor":0,"cue":0,"main_muted":0,"monitor_muted":0,"cue_muted":0}],)"
    R"("main_gain":1,"monitor_gain":1,"cue_gain":1,"main_relay_gain":1,"main_relay_on":true,)"
    R"("monitor_relay_gain":1,"monitor_relay_on":true,"cue_relay_gain":1,"cue_relay_on":false})";

// --- requests -----------------------------------------------------------------

TEST(CtlRequests, EachCommandSendsItsOperation) {
  test::TempDir dir("vantle-ctl");
  const std::string scene = write(dir, "scene.json", kScene);
  const std::string config = write(dir, "config.json", R"({"channels": [{"id": "mic", "kind": "mono"}]})");
  const std::string chain = write(dir, "chain.json", R"([{"type": "high_pass", "freq_hz": 80}])");
  // The exact text of the follow-up request that fenced and read-back commands send after their
  // change.
  const std::string fence = R"({"op":"get_config"})";

  // What follows the request: nothing; get_config, whose answer shows that it was
  // handled; or get_config and get_state, whose answers show the change.
  enum Behind { kNothing, kFence, kState };
  // Short names for the three kinds, used in the table below.
  constexpr Behind none = kNothing;
  constexpr Behind fenced = kFence;
  constexpr Behind read_back = kState;
  struct Case {
    std::vector<std::string> args;
    std::string request;
    Behind behind;
  };
  // Each case gives the request the tool must send first. Gains in dB must arrive as 10^(dB/20)
  // written to seven figures: -6dB as 0.5011872 and +6 dB as 1.9952623, since the requests are
  // compared for equality after parsing.
  const std::vector<Case> cases = {
      {{"get-config"}, R"({"op":"get_config"})", none},
      {{"get-full-config"}, R"({"op":"get_full_config"})", none},
      {{"get-available-ports"}, R"({"op":"get_available_ports"})", none},
      {{"--json", "get-state"}, R"({"op":"get_state"})", none},
      {{"set-scene", scene}, std::string(R"({"op":"set_scene","scene":)") + kScene + "}", read_back},
      {{"set-fader", "mic", "main", "0.5"}, R"({"op":"set_fader","channel":"mic","bus":"main","gain":0.5})", read_back},
      {{"set-fader", "mic", "cue", "-6dB"}, R"({"op":"set_fader","channel":"mic","bus":"cue","gain":0.5011872})",
       read_back},
      {{"set-fader", "mic", "monitor", "+6 dB"},
       R"({"op":"set_fader","channel":"mic","bus":"monitor","gain":1.9952623})", read_back},
      {{"set-fader", "mic", "main", "0"}, R"({"op":"set_fader","channel":"mic","bus":"main","gain":0.0})", read_back},
      {{"set-pan", "mic", "-0.25"}, R"({"op":"set_pan","channel":"mic","pan":-0.25})", read_back},
      {{"set-mute", "mic", "monitor", "on"}, R"({"op":"set_mute","channel":"mic","bus":"monitor","muted":true})",
       read_back},
      {{"set-mute", "mic", "main", "False"}, R"({"op":"set_mute","channel":"mic","bus":"main","muted":false})", read_back},
      {{"set-master", "cue_relay", "2"}, R"({"op":"set_master","bus":"cue_relay","gain":2.0})", read_back},
      {{"set-relay-on", "monitor", "off"}, R"({"op":"set_relay_on","feed":"monitor","on":false})", read_back},
      {{"set-relay-assignment", "booth", "off"}, R"({"op":"set_relay_assignment","name":"booth","feed":"off"})",
       fenced},
      {{"set-relay-assignment-default", "booth", "cue"},
       R"({"op":"set_relay_assignment_default","name":"booth","feed":"cue"})", fenced},
      {{"get-midi-state"}, R"({"op":"get_midi_state"})", none},
      {{"reload-config", config}, R"({"op":"reload_config","config":{"channels":[{"id":"mic","kind":"mono"}]}})",
       none},
      {{"set-bus-dsp", "cue", R"([{"type":"echo","delay_ms":250}])"},
       R"({"op":"set_bus_dsp","bus":"cue","plugins":[{"type":"echo","delay_ms":250}]})", read_back},
      {{"set-bus-dsp", "main", chain},
       R"({"op":"set_bus_dsp","bus":"main","plugins":[{"type":"high_pass","freq_hz":80}]})", read_back},
      {{"set-bus-dsp", "monitor", "[]"}, R"({"op":"set_bus_dsp","bus":"monitor","plugins":[]})", read_back},
      {{"set-session-delay", "booth", "120"}, R"({"op":"set_session_delay","name":"booth","delay_ms":120.0})", fenced},
      {{"get-jack-graph"}, R"({"op":"get_jack_graph"})", none},
      {{"jack-connect", "a:out", "b:in"}, R"({"op":"jack_connect","src":"a:out","dst":"b:in"})", fenced},
      {{"jack-disconnect", "a:out", "b:in"}, R"({"op":"jack_disconnect","src":"a:out","dst":"b:in"})", fenced},
      {{"register-relay", "booth"}, R"({"op":"register_relay","name":"booth"})", none},
      {{"relay-heartbeat", "booth"}, R"({"op":"relay_heartbeat","name":"booth"})", none},
      {{"relay-bye", "booth"}, R"({"op":"relay_bye","name":"booth"})", none},
      {{"loudness"}, R"({"op":"get_loudness"})", none},
      {{"reset-loudness"}, R"({"op":"reset_loudness"})", fenced},
      {{"reset-loudness", "cue"}, R"({"op":"reset_loudness","bus":"cue"})", fenced},
      {{"set-fader", "mic", "main", "1", "--confirm"}, R"({"op":"set_fader","channel":"mic","bus":"main","gain":1.0})",
       read_back},
  };
  for (const auto& c : cases) {
    // The trace names the command and its first argument.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A fresh mixer per case, so the model's state and the request log start empty.
    FakeMixer mixer;
    const Outcome run = ctl_to(mixer, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    // kNothing waits for one request, kFence for two (the op and get_config), kState for three
    // (the op, get_config and get_state).
    const std::size_t count = c.behind == kNothing ? 1 : c.behind == kFence ? 2 : 3;
    const auto requests = mixer.requests(count);
    ASSERT_GE(requests.size(), 1u);
    // Compared as parsed values, so the tool may order members as it likes; the follow-ups below
    // are compared as text.
    EXPECT_EQ(requests[0].value, Plain::parse(c.request)) << requests[0].text;
    ASSERT_EQ(requests.size(), count);
    if (c.behind != kNothing) {
      EXPECT_EQ(requests[1].text, fence);
      // The same source address shows that the fence went out on the socket that sent the change.
      EXPECT_EQ(requests[1].from, requests[0].from);
    }
    if (c.behind == kState) {
      EXPECT_EQ(requests[2].text, R"({"op":"get_state"})");
      EXPECT_EQ(requests[2].from, requests[0].from);
    }
    // Asking for one more within 100 ms must still find only count, so the tool sent nothing
    // beyond what the case allows.
    EXPECT_EQ(mixer.requests(count + 1, 100ms).size(), count);
  }
}

TEST(CtlRequests, RawSendsTheTextAsItStandsAndWaitsOnlyForOpsWithAReply) {
  FakeMixer mixer;
  // Sent byte for byte, so the mixer's own reading can be tried out.
  const std::string pan = R"( {"channel":"mic","pan":-1,"op":"set_pan"})";
  // raw with an op that gets no reply: the tool is expected to exit 0, print nothing, and send the
  // text with its leading space.
  Outcome run = ctl_to(mixer, {"raw", pan});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(mixer.requests(1)[0].text, pan);

  // --json may follow the command; the reply is printed as received with a newline.
  run = ctl_to(mixer, {"raw", R"({"op":"get_midi_state","extra":1})", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kMidiReply) + "\n");

  // A member given twice is the mixer's to refuse; the tool sends it.
  run = ctl_to(mixer, {"raw", R"({"op":"get_state","op":"get_state"})"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The three runs share one mixer, so three requests in all.
  EXPECT_EQ(mixer.requests(3).size(), 3u);

  // --wait takes whatever the mixer sends back.
  FakeMixer talkative([](const Plain&) { return std::vector<std::string>{R"({"kind":"error","message":"odd"})"}; });
  // --wait makes the tool wait for a reply even to an op it does not know; a reply of kind "error"
  // ends with status 1 and, with --json, is printed.
  run = ctl_to(talkative, {"raw", R"({"op":"future_op"})", "--wait", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{\"kind\":\"error\",\"message\":\"odd\"}\n");
}

TEST(CtlRequests, TheAddressComesFromTheEnvironmentWhenNotGiven) {
  FakeMixer mixer;
  // No --to is given, so the address must come from VANTLE_CTL_TO, which ctl() unsets unless a
  // test sets it.
  const Outcome run = ctl({"set-relay-on", "cue", "on"}, {{"VANTLE_CTL_TO", mixer.address()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // set-relay-on is a change: the request, its fence and get_state make three.
  ASSERT_EQ(mixer.requests(3).size(), 3u);
  EXPECT_EQ(mixer.requests()[0].value["op"], "set_relay_on");
}

// --- mistakes on the command line -------------------------------------------------

TEST(CtlArguments, MistakesAreRefusedBeforeAnythingIsSent) {
  test::TempDir dir("vantle-ctl");
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string broken = write(dir, "broken.json", R"({"name": "x",)");
  std::string incomplete_scene = kScene;
  // `"cue_gain":1,` is 13 characters, so the scene loses that member and nothing else.
  incomplete_scene.replace(incomplete_scene.find(R"("cue_gain":1,)"), 13, "");
  const std::string incomplete = write(dir, "incomplete.json", incomplete_scene);
  const std::string array = write(dir, "array.json", "[1]");
  std::string long_chain = "[";
  // 600 objects of 15 bytes, 599 commas and two brackets make 9601 bytes, more than the 8192 the
  // complaint names.
  for (int i = 0; i < 600; ++i) long_chain += std::string(i ? "," : "") + R"({"type":"echo"})";
  long_chain += "]";

  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"set_fader", "mic", "main", "1"}, "unknown command 'set_fader' (did you mean set-fader?)"},
      {{}, "no command given"},
      {{"set-fader", "mic", "main"}, "GAIN is required"},
      {{"set-fader", "mic", "main", "1", "2"}, "unexpected argument '2'"},
      {{"set-fader", "mic", "aux", "1"}, "BUS: expected one of main, monitor, cue, got 'aux'"},
      {{"set-fader", "", "main", "1"}, "CHANNEL must not be empty"},
      {{"set-fader", "mic", "main", "loud"}, "GAIN: expected a number, got 'loud'"},
      {{"set-fader", "mic", "main", "6 dBFS"}, "GAIN: expected a number"},
      {{"set-fader", "mic", "main", "loud dB"}, "GAIN: expected a gain such as 0.5 or -6dB"},
      {{"set-fader", "mic", "main", "1000dB"}, "out of range"},
      {{"set-pan", "mic", "nan"}, "PAN: expected a number, got 'nan'"},
      {{"set-pan", "mic", "0x10"}, "PAN: expected a number"},
      {{"set-pan", "mic", "1e39"}, "PAN: '1e39' is out of range"},
      {{"set-mute", "mic", "main", "yes"}, "MUTED: expected on, off, true or false, got 'yes'"},
      {{"set-master", "relay", "1"}, "BUS: expected one of main, monitor, cue, main_relay, monitor_relay, cue_relay"},
      {{"set-relay-on", "off", "on"}, "FEED: expected one of main, monitor, cue, got 'off'"},
      {{"set-relay-assignment", "booth", "aux"}, "FEED: expected one of main, monitor, cue, off"},
      {{"set-session-delay", "booth", "soon"}, "MS: expected a number"},
      {{"reset-loudness", "booth"}, "BUS: expected one of main, monitor, cue, got 'booth'"},
      {{"reset-loudness", "main", "cue"}, "unexpected argument 'cue'"},
      {{"set-scene", missing}, "cannot read " + missing},
      {{"set-scene", broken}, broken + ": invalid JSON"},
      {{"set-scene", incomplete}, incomplete + ": not a scene: missing field `cue_gain`"},
      {{"set-bus-dsp", "cue", R"([{"type":"chorus"}])"}, "PLUGINS: plugin 1:"},
      {{"set-bus-dsp", "cue", R"([{"type":"echo"},{"type":"low_pass"}])"}, "plugin 2: missing field `freq_hz`"},
      {{"set-bus-dsp", "cue", R"({"type":"echo"})"}, "expected a JSON array of plugins"},
      {{"set-bus-dsp", "cue", long_chain}, "the mixer reads at most 8192 bytes"},
      {{"reload-config", array}, array + ": a configuration is a JSON object"},
      {{"reload-config", missing}, "cannot read " + missing},
      {{"raw", R"({"op":)"}, "JSON:"},
      {{"--timeout", "0", "get-state"}, "--timeout"},
      {{"--timeout", "soon", "get-state"}, "--timeout"},
  };
  // One mixer for all the cases; the last check shows none of them sent anything.
  FakeMixer mixer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    const Outcome run = ctl_to(mixer, c.args);
    // Status 2 marks a mistake on the command line, unlike the 1 used for a failure at the mixer.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
  }
  // A host without a port is refused the same way.
  const Outcome bad_address = ctl({"--to", "localhost", "get-state"});
  EXPECT_EQ(bad_address.status, 2);
  EXPECT_NE(bad_address.err.find("--to: expected HOST:PORT"), std::string::npos) << bad_address.err;
  // Checked after every case above: still no datagram within 200 ms.
  EXPECT_TRUE(mixer.requests(1, 200ms).empty());
}

TEST(CtlArguments, VersionIsTheToolsNameAndVersion) {
  const Outcome run = ctl({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  // VANTLE_VERSION is a macro from the build, so the test follows whatever version is built.
  EXPECT_EQ(run.out, std::string("vantle-ctl ") + VANTLE_VERSION + "\n");
}

// --- gains ------------------------------------------------------------------------

TEST(CtlGains, DecibelsSilenceAndExplicitPolarity) {
  struct Case {
    std::vector<std::string> args;  // after "set-fader mic main" or as given when it starts with "set-master"
    double sent;
  };
  // -inf in any case, with or without dB, is silence and is sent as 0; a negative factor is only
  // accepted with --linear, in either position; --invert flips the sign, so --invert with --linear
  // -2 sends +2.
  const std::vector<Case> cases = {
      {{"-inf"}, 0.0},
      {{"-infdB"}, 0.0},
      {{"-inf dB"}, 0.0},
      {{"-INF"}, 0.0},
      {{"-6dB"}, 0.5011872},
      {{"0"}, 0.0},
      {{"-0"}, 0.0},
      {{"--linear", "-0.5"}, -0.5},
      {{"-0.5", "--linear"}, -0.5},
      {{"--linear", "2"}, 2.0},
      {{"--invert", "0.5"}, -0.5},
      {{"-6dB", "--invert"}, -0.5011872},
      {{"--invert", "--linear", "-2"}, 2.0},
      {{"set-master", "cue", "-inf"}, 0.0},
      {{"set-master", "monitor_relay", "--linear", "-1"}, -1.0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Prepended unless the case starts with set-master.
    if (args.front() != "set-master") args.insert(args.begin(), {"set-fader", "mic", "main"});
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    FakeMixer mixer;
    const Outcome run = ctl_to(mixer, args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the first request matters here; whatever follows for the confirmation is not checked.
    const auto requests = mixer.requests(1);
    ASSERT_FALSE(requests.empty());
    EXPECT_NEAR(requests[0].value["gain"].get<double>(), c.sent, 1e-6) << requests[0].text;
    // For silence the gain must be +0: "-0" or "-inf" may not arrive as a negative zero, which
    // compares equal to 0 but has its sign bit set.
    EXPECT_FALSE(std::signbit(requests[0].value["gain"].get<double>()) && c.sent == 0.0) << requests[0].text;
  }
}

TEST(CtlGains, ANegativeBareGainIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // A bare negative gain is refused even with --invert, since turning the polarity must be asked
  // for with --linear; dB or -inf with --linear, +inf, -inf as a pan, --linear on a pan and an
  // extra argument are refused as well.
  const std::vector<Case> cases = {
      {{"set-fader", "mic", "main", "-6"},
       "GAIN: '-6' is a negative linear gain, which turns the polarity over; write -6dB for decibels, or add --linear"},
      {{"set-fader", "mic", "main", "-0.5", "--invert"}, "GAIN: '-0.5' is a negative linear gain"},
      {{"set-master", "main", "-1e-3"}, "GAIN: '-1e-3' is a negative linear gain"},
      {{"set-fader", "mic", "main", "--linear", "-6dB"}, "with --linear the gain is a linear factor"},
      {{"set-fader", "mic", "main", "--linear", "-inf"}, "with --linear the gain is a linear factor"},
      {{"set-fader", "mic", "main", "+inf"}, "GAIN: expected a number"},
      {{"set-pan", "mic", "-inf"}, "PAN: expected a number, got '-inf'"},
      {{"set-pan", "mic", "0", "--linear"}, "--linear"},
      {{"set-fader", "mic", "main", "1", "-inf"}, "unexpected argument '-inf'"},
  };
  FakeMixer mixer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome run = ctl_to(mixer, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
  }
  // After every refused case, still no datagram within 200 ms.
  EXPECT_TRUE(mixer.requests(1, 200ms).empty());
}

// --- confirmation -------------------------------------------------------------------

TEST(CtlConfirm, AChangeTheStateDoesNotShowEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Each complaint quotes kStateReply, which the stuck mixer keeps: mic's cue send 0; music's pan
  // 0.0 against the wanted 1.0, that is 3 kept within -1..1; music's monitor mute 0; the monitor
  // master 0.8; the cue relay 2.0; monitor_relay_on false; an empty cue chain.
  const std::vector<Case> cases = {
      {{"set-fader", "mic", "cue", "-6dB"}, "mic's cue send is 0.000 (-inf dB), not 0.501 (-6.0 dB)"},
      {{"set-pan", "music", "3"}, "the pan of music is 0.0, not 1.0"},
      {{"set-mute", "music", "monitor", "on"}, "music's monitor mute is 0.0, not 1.0 (muted)"},
      {{"set-master", "monitor", "1"}, "the monitor master is 0.800 (-1.9 dB), not 1.000 (0.0 dB)"},
      {{"set-master", "cue_relay", "1"}, "the cue_relay master is 2.000 (6.0 dB)"},
      {{"set-relay-on", "monitor", "on"}, "the monitor relay line is false, not true"},
      {{"set-bus-dsp", "cue", R"([{"type":"reverb"}])"}, "the cue plugin chain is []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    FakeMixer stuck(answer_like_a_stuck_mixer);
    const Outcome run = ctl_to(stuck, c.args);
    // Status 1: the request went out but the read-back did not show the change.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the change did not take effect: " + c.complaint), std::string::npos) << run.err;
    // The same command against a mixer that takes it is confirmed.
    FakeMixer taking;
    // MixerModel applies the change, so the same command is confirmed.
    const Outcome taken = ctl_to(taking, c.args);
    EXPECT_EQ(taken.status, 0) << taken.err;
    // Without the check it is sent and done, whatever the mixer does with it.
    FakeMixer unchecked(answer_like_a_stuck_mixer);
    // --no-confirm goes in front as a global option, so the tool neither fences nor reads back.
    const Outcome sent = ctl_to(unchecked, [&] {
      auto args = c.args;
      args.insert(args.begin(), "--no-confirm");
      return args;
    }());
    EXPECT_EQ(sent.status, 0) << sent.err;
    // set-bus-dsp still waits for a possible refusal and so still sends its get_config fence;
    // every other command sends only its own request.
    const std::size_t count = c.args.front() == "set-bus-dsp" ? 2 : 1;  // a refusal is still waited for
    // Asking for one more than expected within 100 ms shows that nothing further was sent.
    EXPECT_EQ(unchecked.requests(count + 1, 100ms).size(), count);
  }

  test::TempDir dir("vantle-ctl");
  FakeMixer stuck(answer_like_a_stuck_mixer);
  // The stuck state is named "default" while the scene sent is "live", so the scene is not
  // confirmed.
  const Outcome scene = ctl_to(stuck, {"set-scene", write(dir, "scene.json", kScene)});
  EXPECT_EQ(scene.status, 1);
  EXPECT_NE(scene.err.find("the live scene is not the one sent"), std::string::npos) << scene.err;
}

TEST(CtlConfirm, AnUnknownChannelIsNamedWithTheMixersChannels) {
  // Each per-channel change names a channel the mixer lacks; the model ignores it, and the tool is
  // expected to list the mixer's channels from get_config.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"set-fader", "mike", "main", "1"},
                                               {"set-pan", "mike", "0"}, {"set-mute", "mike", "cue", "off"}}) {
    SCOPED_TRACE(args.front());
    FakeMixer mixer;
    const Outcome run = ctl_to(mixer, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the change did not take effect: unknown channel 'mike' (the mixer has mic, music)"),
              std::string::npos)
        << run.err;
    // The failure goes to stderr only.
    EXPECT_EQ(run.out, "");
  }
}

TEST(CtlConfirm, TheChangedValueIsReadFromTheChannelsOwnRow) {
  // music is the second row: a value confirmed from the first would pass here wrongly.
  FakeMixer mixer;
  // Against the model, music's monitor becomes 1 and is confirmed.
  EXPECT_EQ(ctl_to(mixer, {"set-fader", "music", "monitor", "1"}).status, 0);
  FakeMixer stuck(answer_like_a_stuck_mixer);
  const Outcome run = ctl_to(stuck, {"set-fader", "music", "monitor", "1"});  // mic's monitor is 1.0
  // music's monitor stays 0.0 here; a tool that read mic's row would find 1.0 and pass wrongly.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("music's monitor send is 0.000"), std::string::npos) << run.err;
}

TEST(CtlPlugins, UnknownParametersAreWarnedAboutAndTheChainIsSent) {
  FakeMixer mixer;
  const Outcome run =
      ctl_to(mixer, {"set-bus-dsp", "cue", R"([{"type":"reverb"},{"type":"echo","fedback":0.4,"freq_hz":80}])"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("vantle-ctl: warning: PLUGINS: plugin 2 (echo): unknown member fedback (ignored)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("plugin 2 (echo): unknown member freq_hz (ignored)"), std::string::npos) << run.err;
  // No warning names the first plugin.
  EXPECT_EQ(run.err.find("plugin 1"), std::string::npos) << run.err;
  // The chain goes out as given, unknown members included.
  EXPECT_EQ(mixer.requests(1)[0].value["plugins"][1]["fedback"], 0.4);
}

// --- what the mixer says back ---------------------------------------------------

TEST(CtlReplies, StateIsATableOfChannelsNamedByTheConfiguration) {
  FakeMixer mixer;
  const Outcome run = ctl_to(mixer, {"get-state"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "scene: default")) << run.out;
  // mic's row: main 0.500 (-6.0 dB), monitor 1.000 (0.0 dB) marked muted, cue 0, then the pan with
  // two decimals.
  EXPECT_TRUE(in_order(row(run.out, "mic"), {"0.500 (-6.0 dB)", "1.000 (0.0 dB) muted", "0.000 (-inf dB)", "-0.25"}));
  EXPECT_TRUE(in_order(row(run.out, "music"), {"1.000 (0.0 dB)", "0.000 (-inf dB)", "0.000 (-inf dB)", "0.00"}));
  // A bus row shows the master gain, the relay gain and whether the relay is on; 20·log10 0.8 is
  // about -1.94, shown as -1.9 dB.
  EXPECT_TRUE(in_order(row(run.out, "monitor"), {"0.800 (-1.9 dB)", "1.000 (0.0 dB)", "off"}));
  EXPECT_TRUE(in_order(row(run.out, "cue"), {"1.000 (0.0 dB)", "2.000 (6.0 dB)", "on"}));
  // The indented rows show each bus's plugin chain, an echo with its parameters as name=value.
  EXPECT_TRUE(in_order(row(run.out, "  main"), {"echo delay_ms=250.0 feedback=0.3 mix=0.25"})) << run.out;
  // An empty chain shows as "(none)".
  EXPECT_TRUE(in_order(row(run.out, "  cue"), {"(none)"}));

  // Without the configuration's answer the rows are numbered.
  FakeMixer forgetful([](const Plain& r) {
    // Only get_state is answered; get_config goes unanswered.
    return r["op"] == "get_state" ? std::vector<std::string>{kStateReply} : std::vector<std::string>{};
  });
  // The unanswered get_config costs the 300 ms timeout, yet the state is still printed, with
  // status 0.
  const Outcome numbered = ctl_to(forgetful, {"--timeout", "300", "get-state"});
  ASSERT_EQ(numbered.status, 0) << numbered.err;
  // Without names, the second channel's row is "#2".
  EXPECT_TRUE(in_order(row(numbered.out, "#2"), {"1.000 (0.0 dB)"})) << numbered.out;
}

TEST(CtlReplies, QueriesAreShownForOperators) {
  FakeMixer mixer;
  Outcome run = ctl_to(mixer, {"get-config"});
  ASSERT_EQ(run.status, 0) << run.err;
  // get-config shows each bus id with its label.
  EXPECT_TRUE(in_order(row(run.out, "monitor_relay"), {"Monitor Relay"}));
  EXPECT_TRUE(in_order(row(run.out, "mic"), {"mono", "Microphone"}));
  // ramp_ms 150 becomes "ramp: 150 ms".
  EXPECT_TRUE(has_line(run.out, "ramp: 150 ms"));

  run = ctl_to(mixer, {"get-available-ports"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The exact layout: a heading per direction, clients indented by two, ports by four, in the
  // reply's order.
  EXPECT_EQ(run.out,
            "capture (sources):\n"
            "  system\n"
            "    system:capture_1\n"
            "    system:capture_2\n"
            "playback (destinations):\n"
            "  rec\n"
            "    rec:in_1\n"
            "  system\n"
            "    system:playback_1\n");

  run = ctl_to(mixer, {"get-jack-graph"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "system\n"
            "  system:capture_1 (output) -> vantle-mixer:mic_in, rec:in_1\n"
            "  system:playback_1 (input)\n");

  run = ctl_to(mixer, {"get-midi-state"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "mode: channel_control")) << run.out;
  EXPECT_TRUE(has_line(run.out, "channel: mic"));
  // The last key joins note, velocity, time and action on one line.
  EXPECT_TRUE(has_line(run.out, "last key: C4 velocity 100 at 1200 ms: select:mic"));
  EXPECT_TRUE(has_line(run.out, "  D4 velocity 64 at 900 ms (no action)"));

  run = ctl_to(mixer, {"register-relay", "booth"});
  ASSERT_EQ(run.status, 0) << run.err;
  // register-relay prints the bus, then the delay with one decimal.
  EXPECT_EQ(run.out, "bus: cue\ndelay: 120.0 ms\n");

  run = ctl_to(mixer, {"loudness"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The loudness heading, in the order of the measurements in each row.
  EXPECT_TRUE(in_order(row(run.out, "bus"), {"momentary", "short-term", "integrated", "range", "true peak", "dropped"}));
  EXPECT_TRUE(in_order(row(run.out, "main"), {"-23.0 LUFS", "-23.1 LUFS", "-23.0 LUFS", "4.5 LU", "-1.2 dBTP", "0"}))
      << run.out;
  // monitor's null range shows as "-", next to its dropped count of 1024.
  EXPECT_TRUE(in_order(row(run.out, "monitor"), {"-70.5 LUFS", "-35.2 LUFS", "-30.0 LUFS", "-", "-12.0 dBTP", "1024"}))
      << run.out;
  // cue has only nulls, so every measurement shows "-", with dropped 0.
  EXPECT_TRUE(in_order(row(run.out, "cue"), {"-", "-", "-", "-", "-", "0"})) << run.out;
  EXPECT_TRUE(has_line(run.out, "target: -23.0 LUFS")) << run.out;

  run = ctl_to(mixer, {"--json", "loudness"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With --json the reply is printed as received.
  EXPECT_EQ(run.out, std::string(kLoudnessReply) + "\n");

}

TEST(CtlReplies, FullConfigPrintsWhatAReloadTakesBack) {
  FakeMixer mixer;
  const Outcome run = ctl_to(mixer, {"get-full-config"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The printed configuration drops the reply's "kind", leaving a plain configuration.
  EXPECT_FALSE(Plain::parse(run.out).contains("kind"));
  // 0.8f is printed short, not in its widened form.
  EXPECT_EQ(run.out.find("0.800000011920929"), std::string::npos);
  const config::Config shown = config::config_from_json_text(run.out);
  ASSERT_EQ(shown.channels.size(), 1u);
  EXPECT_EQ(shown.channels[0].main_gain, 0.8f);
  // What is printed reads back as the configuration the mixer sent.
  EXPECT_EQ(shown, config::config_from_json(json::parse(full_config_reply())));

  test::TempDir dir("vantle-ctl");
  const std::string file = write(dir, "mixer.json", run.out);
  // That output, saved to a file, is taken by reload-config; the model answers kReloadOk.
  EXPECT_EQ(ctl_to(mixer, {"reload-config", file}).status, 0);
  // Requests of both runs: get_full_config, then reload_config with no fence.
  const auto requests = mixer.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // The configuration sent back equals the one printed.
  EXPECT_EQ(config::config_from_json(json::parse(requests[1].value["config"].dump())), shown);
}

TEST(CtlReplies, JsonPrintsTheReplyAsReceived) {
  FakeMixer mixer;
  Outcome run = ctl_to(mixer, {"--json", "get-full-config"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With --json the full_config reply is printed as received, its "kind" and widened floats
  // included.
  EXPECT_EQ(run.out, full_config_reply() + "\n");

  run = ctl_to(mixer, {"get-state", "--json", "--pretty"});
  ASSERT_EQ(run.status, 0) << run.err;
  // --pretty indents by two, as dump(2) does.
  EXPECT_EQ(run.out, json::parse(kStateReply).dump(2) + "\n");
  // One request per run.
  EXPECT_EQ(mixer.requests(2).size(), 2u);  // no get_config to name the channels
}

TEST(CtlReplies, RefusalsAndFailuresEndWithStatusOne) {
  test::TempDir dir("vantle-ctl");
  const std::string config = write(dir, "config.json", R"({"channels": []})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;  // to the request; a fence is answered with the configuration
    std::string complaint;
  };
  // A refusal's message is expected after "the mixer refused:", a failed reload after "reload
  // failed:"; a full_config with nothing in it cannot be converted, and an empty datagram is named
  // as empty.
  const std::vector<Case> cases = {
      {{"set-bus-dsp", "cue", R"([{"type":"echo","feedback":0.96}])"},
       {R"({"kind":"error","message":"echo feedback 0..0.95"})"},
       "the mixer refused: echo feedback 0..0.95"},
      {{"set-session-delay", "booth", "500.5"},
       {R"({"kind":"error","message":"delay_ms must be 0..500"})"},
       "the mixer refused: delay_ms must be 0..500"},
      {{"reset-loudness", "main"},
       {R"({"kind":"error","message":"this mixer measures no loudness"})"},
       "the mixer refused: this mixer measures no loudness"},
      {{"jack-connect", "a:out", "nowhere:in"},
       {R"({"kind":"error","message":"jack_connect: ERROR nowhere:in not a valid port"})"},
       "the mixer refused: jack_connect: ERROR nowhere:in not a valid port"},
      {{"reload-config", config},
       {R"({"kind":"reload_result","success":false,"error":"config validation failed: duplicate channel id mic"})"},
       "reload failed: config validation failed: duplicate channel id mic"},
      {{"reload-config", config}, {R"({"kind":"reload_result","success":false,"error":"reload timeout"})"},
       "reload failed: reload timeout"},
      {{"get-full-config"}, {R"({"kind":"full_config"})"}, "could not convert its configuration"},
      {{"get-midi-state"}, {""}, "the mixer's reply was empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The captured case gives the replies; get_config is answered as well, so the fenced commands
    // get their refusal.
    FakeMixer mixer([&](const Plain& r) {
      return r["op"] == "get_config" ? std::vector<std::string>{kConfigReply} : c.replies;
    });
    const Outcome run = ctl_to(mixer, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    // Nothing on stdout for any failure.
    EXPECT_EQ(run.out, "");
  }

  // With --json the refusal itself is the output.
  FakeMixer refusing([](const Plain& r) {
    return r["op"] == "get_config" ? std::vector<std::string>{kConfigReply}
                                   : std::vector<std::string>{R"({"kind":"error","message":"invalid bus"})"};
  });
  // With --json the refusal is printed and the status is still 1.
  const Outcome run = ctl_to(refusing, {"--json", "set-bus-dsp", "cue", "[]"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{\"kind\":\"error\",\"message\":\"invalid bus\"}\n");
}

TEST(CtlReplies, ReloadSuccessIsReported) {
  test::TempDir dir("vantle-ctl");
  FakeMixer mixer;
  // A configuration with no channels, answered with kReloadOk.
  const Outcome run = ctl_to(mixer, {"reload-config", write(dir, "c.json", R"({"channels": []})")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reload succeeded\n");
}

TEST(CtlReplies, SilenceIsNoSuccess) {
  test::TempDir dir("vantle-ctl");
  const std::string config = write(dir, "config.json", R"({"channels": []})");
  // A mixer that never answers anything.
  FakeMixer silent([](const Plain&) { return std::vector<std::string>{}; });
  // The message names the address and the timeout in milliseconds.
  const std::string no_reply = "no reply from " + silent.address() + " within 300 ms";
  // The four answered only on refusal count as well: silence does not tell that the
  // mixer handled them.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get-state"}, {"reload-config", config}, {"set-bus-dsp", "cue", "[]"},
        {"set-session-delay", "booth", "0"}, {"jack-disconnect", "a:out", "b:in"}, {"set-pan", "mic", "0"},
        {"set-fader", "mic", "main", "1"}, {"set-relay-assignment", "booth", "cue"}, {"relay-bye", "b", "--confirm"}}) {
    SCOPED_TRACE(args.front());
    auto with_timeout = args;
    with_timeout.insert(with_timeout.begin(), {"--timeout", "300"});
    const Outcome run = ctl_to(silent, with_timeout);
    // Each of these waits for a reply and, getting none, ends with status 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(no_reply), std::string::npos) << run.err;
    // The full timeout passed before the tool gave up.
    EXPECT_GE(run.took, 300ms);
  }
  // Requests without a reply are sent and done when asked to.
  const Outcome fire = ctl_to(silent, {"--timeout", "5000", "--no-confirm", "set-fader", "mic", "main", "1"});
  // With --no-confirm the change is sent and counted done.
  EXPECT_EQ(fire.status, 0) << fire.err;
  // Well under the 5000 ms timeout, so the tool did not wait for it.
  EXPECT_LT(fire.took, 5000ms);
}

TEST(CtlReplies, OnlyTheMixersAddressIsListenedTo) {
  FakeMixer mixer;
  // Each answered request is preceded by this state from another port; its name "impostor" would
  // show if the tool took it.
  mixer.set_impostor(R"({"kind":"state","name":"impostor","channels":[]})");
  const Outcome run = ctl_to(mixer, {"--json", "get-state"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The output is exactly the genuine reply.
  EXPECT_EQ(run.out, std::string(kStateReply) + "\n");
}

TEST(CtlReplies, APortNobodyListensOnIsReportedAtOnce) {
  std::string address;
  {
    // Bound to a free port and closed at the end of the block, leaving a port nobody listens on.
    auto probe = net::UdpSocket::create();
    probe.bind(net::Endpoint::loopback(0));
    address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  // A 20-second timeout, so finishing well under 10 s shows that the refusal was reported at once,
  // not after waiting.
  const Outcome run = ctl({"--to", address, "--timeout", "20000", "get-config"});
  EXPECT_EQ(run.status, 1);
  // The tool is expected to name the address and the system's "Connection refused" error.
  EXPECT_NE(run.err.find("no reply from " + address + ": Connection refused"), std::string::npos) << run.err;
  EXPECT_LT(run.took, 10s);
}

// --- meters -------------------------------------------------------------------------

constexpr const char* kMeters =
    R"({"channels":[["mic",0.5,0.25],["music",0.0,0.0]],"main_out":1.0,"monitor_out":0.0,"cue_out":0.01,)"
    R"("bus_levels":{"main":[["mic",0.5,0.5]],"monitor":[["mic",0.0,0.0]],"cue":[["mic",0.0,0.0]]}})";

// The meters file as the mixer replaces it: whole, by a rename.
void write_meters(const test::TempDir& dir, const std::string& text) {
  // Written under a temporary name first.
  write(dir, "meters.json.tmp", text);
  // rename replaces the target in one step, so a reader sees the old file or the new one, never
  // part of one.
  std::filesystem::rename(dir.path() / "meters.json.tmp", dir.path() / "meters.json");
}

TEST(CtlMeters, OneReadingAsBarsOrAsJson) {
  test::TempDir dir("vantle-ctl");
  write_meters(dir, kMeters);
  const std::string file = (dir.path() / "meters.json").string();

  // --once prints one reading and ends.
  Outcome run = ctl({"meters", "--once", "--file", file});
  ASSERT_EQ(run.status, 0) << run.err;
  // The louder side of a channel, the buses' outputs, in dBFS on a 40-cell bar from -60.
  EXPECT_TRUE(in_order(row(run.out, "  mic"), {"[" + std::string(35, '#') + "|" + std::string(4, ' ') + "]",
                                                "-6.0 dBFS (peak -6.0)"}))
      << run.out;
  // music at 0.0 is -inf dBFS with an empty 40-cell bar.
  EXPECT_TRUE(in_order(row(run.out, "  music"), {"[" + std::string(40, ' ') + "]", "-inf dBFS"})) << run.out;
  // main_out 1.0 is 0 dBFS: 39 filled cells with the peak mark in the last.
  EXPECT_TRUE(in_order(row(run.out, "  main"), {std::string(39, '#') + "|]", "0.0 dBFS"})) << run.out;
  // cue_out 0.01 is 20·log10 0.01 = -40 dBFS.
  EXPECT_TRUE(in_order(row(run.out, "  cue"), {"-40.0 dBFS"})) << run.out;
  // Channels first, then the three bus outputs, in this order.
  EXPECT_TRUE(in_order(run.out, {"channels\n", "  mic", "  music", "buses\n", "  main", "  monitor", "  cue"}));

  run = ctl({"--json", "meters", "--once", "--file", file});
  ASSERT_EQ(run.status, 0) << run.err;
  // With --json the file's text is printed as read.
  EXPECT_EQ(run.out, std::string(kMeters) + "\n");

  // No file, JSON that is not an object, and JSON cut short; each complaint follows the file's
  // name.
  for (const auto& [content, complaint] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "No such file"},
                                           {std::string("[1]"), "not a meters object"},
                                           {std::string("{\"channels\":"), "cannot read the meters file"}}) {
    SCOPED_TRACE(complaint);
    test::TempDir other("vantle-ctl");
    // In the first case nothing is written, so the file does not exist.
    if (content) write_meters(other, *content);
    run = ctl({"meters", "--once", "--file", (other.path() / "meters.json").string()});
    // Status 1: a failure to read, not a mistake on the command line.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot read the meters file " + (other.path() / "meters.json").string()),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(complaint), std::string::npos) << run.err;
  }
}

TEST(CtlMeters, LiveReadingsHoldTheirPeakAndEndOnAStopSignal) {
  test::TempDir dir("vantle-ctl");
  write_meters(dir, kMeters);
  const std::string file = (dir.path() / "meters.json").string();
  // Both stop signals are tried, each against a bar view and a JSON view.
  for (int stop : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop);
    test::Process bars({{test::ctl_binary(), "meters", "--file", file}, {}, {}});
    test::Process lines({{test::ctl_binary(), "--json", "meters", "--file", file}, {}, {}});
    // Waits for the first reading, mic at -6.0 dBFS.
    ASSERT_TRUE(test::eventually([&] { return bars.out().find("-6.0 dBFS") != std::string::npos; })) << bars.err();
    // mic goes silent; the bar view should still hold the earlier peak.
    write_meters(dir, R"({"channels":[["mic",0.0,0.0]],"main_out":0.0,"monitor_out":0.0,"cue_out":0.0})");
    // Silence now, the peak of a moment ago still held.
    EXPECT_TRUE(test::eventually([&] { return bars.out().find("-inf dBFS (peak -6.0)") != std::string::npos; }))
        << bars.out();
    // The JSON view prints each new reading as received.
    EXPECT_TRUE(test::eventually([&] { return lines.out().find(R"({"channels":[["mic",0.0,0.0]])") != std::string::npos; }));
    bars.signal(stop);
    lines.signal(stop);
    // A stop signal ends either view with status 0.
    EXPECT_EQ(bars.wait(5s), 0);
    EXPECT_EQ(lines.wait(5s), 0);
    // Every line the JSON view wrote is complete JSON, the last one before the signal included.
    for (const auto& line : test::lines_of(lines.out())) EXPECT_TRUE(Plain::accept(line)) << line;
    // Restored because the next pass first waits for -6.0 dBFS again.
    write_meters(dir, kMeters);
  }
}

// --- senders ------------------------------------------------------------------------

// A diag.json with a sender of today's mixer (every member, one of them of the wrong
// type, a name that would drive the terminal), one of a mixer from before the jitter
// buffer, and one that lags behind its clock.
constexpr const char* kSenders =
    R"([{"name":"studio","peer":"127.0.0.1:40123","channel_id":"remote","channel_label":"Remote","total_bytes":9000,)"
    R"("total_pkts":4711,"last_packet_age_sec":0.04,"uptime_sec":9.5,"underruns":2,"overruns":1,"lost":12,"late":3,)"
    R"("concealed_frames":1536,"resets":0,"fill_ms":19.56,"target_ms":20,"drift_ppm":101.3},)"
    R"({"name":"old","peer":"10.0.0.7:5000","channel_id":"guest","total_bytes":640,"total_pkts":5,)"
    R"("last_packet_age_sec":2.5,"uptime_sec":3.0},)"
    R"({"name":"van\u001b[2J","peer":"10.0.0.8:5000","channel_id":"","total_pkts":0,"last_packet_age_sec":null,)"
    R"("underruns":0,"overruns":0,"lost":"many","late":0,"concealed_frames":0,"resets":7,"target_ms":40,)"
    R"("drift_ppm":-250.04}])";

// Wraps a broadcasters value in the rest of a diag file; the value goes in as text, so it may be a
// non-list as well.
std::string diag_with(const std::string& broadcasters) {
  return R"({"uptime_sec":12.0,"jack":{"sample_rate":48000},"broadcasters":)" + broadcasters + R"(,"ingest":[]})";
}

// The cells of a table row, split at runs of spaces.
std::vector<std::string> cells(const std::string& line) {
  // Splitting at whitespace also splits two-word headings, so "fill/target ms" becomes two cells.
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string cell; in >> cell;) out.push_back(cell);
  return out;
}

TEST(CtlSenders, ATableOfEverySenderWithWhatTheMixerReports) {
  test::TempDir dir("vantle-ctl");
  const std::string file = write(dir, "diag.json", diag_with(kSenders));
  const Outcome run = ctl({"senders", "--once", "--file", file});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = test::lines_of(run.out);
  // A heading and one row per sender.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(cells(lines[0]), (std::vector<std::string>{"sender", "peer", "channel", "fill/target", "ms", "drift", "ppm",
                                                       "underruns", "overruns", "lost", "late", "concealed", "resets",
                                                       "packets", "last", "packet"}));
  // studio: fill 19.56 rounded to 19.6 over its target 20, the drift with an explicit sign, 4711
  // packets, and a last packet 0.04 s ago shown as 0.0 s.
  EXPECT_EQ(cells(lines[1]), (std::vector<std::string>{"studio", "127.0.0.1:40123", "remote", "19.6/20", "+101.3", "2",
                                                       "1", "12", "3", "1536", "0", "4711", "0.0", "s"}));
  // Not reported is not zero.
  EXPECT_EQ(cells(lines[2]), (std::vector<std::string>{"old", "10.0.0.7:5000", "guest", "-", "-", "-", "-", "-", "-",
                                                       "-", "-", "5", "2.5", "s"}));
  // The escape character in the name shows as "?", the empty channel as "-", the missing fill as
  // "-" over its target 40, drift -250.04 as -250.0, the lost count given as a string as "?", and
  // the null packet age as "-".
  EXPECT_EQ(cells(lines[3]), (std::vector<std::string>{"van?[2J", "10.0.0.8:5000", "-", "-/40", "-250.0", "0", "0", "?",
                                                       "0", "0", "7", "0", "-"}));
  // No escape byte reaches the terminal.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  // The columns line up under their headings.
  EXPECT_EQ(lines[0].find("drift ppm"), lines[1].find("+101.3"));
  EXPECT_EQ(lines[0].find("last packet"), lines[2].find("2.5 s"));
}

TEST(CtlSenders, NoSendersAnUnreadableFileAndTheListForScripts) {
  test::TempDir dir("vantle-ctl");
  Outcome run = ctl({"senders", "--once", "--file", write(dir, "diag.json", diag_with("[]"))});
  EXPECT_EQ(run.status, 0) << run.err;
  // An empty list prints this line with status 0.
  EXPECT_EQ(run.out, "no remote senders\n");

  // --json prints the list as it stands and ends, without --once.
  const std::string file = write(dir, "diag.json", diag_with(kSenders));
  // --json prints the list once and ends, even without --once.
  run = ctl({"--json", "senders", "--file", file});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole list is one line.
  ASSERT_EQ(test::lines_of(run.out).size(), 1u) << run.out;
  EXPECT_EQ(Plain::parse(run.out), Plain::parse(kSenders));

  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string complaint;
  };
  // No file, an empty file, one cut after 60 characters, JSON that is not an object, an object
  // with no broadcasters, and one whose broadcasters is an object rather than a list.
  for (const auto& c : {Case{std::nullopt, "No such file"}, Case{"", "parse error"},
                        Case{diag_with(kSenders).substr(0, 60), "parse error"}, Case{"[1]", "not a diag object"},
                        Case{R"({"uptime_sec":1.0})", "no \"broadcasters\" list"},
                        Case{diag_with(R"({"name":"studio"})"), "no \"broadcasters\" list"}}) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    test::TempDir other("vantle-ctl");
    const std::string path = (other.path() / "diag.json").string();
    if (c.content) write(other, "diag.json", *c.content);
    // The table and the --json list fail alike.
    for (const auto& args : {std::vector<std::string>{"senders", "--once", "--file", path},
                             std::vector<std::string>{"--json", "senders", "--file", path}}) {
      run = ctl(args);
      EXPECT_EQ(run.status, 1);
      // Nothing on stdout.
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("cannot read the diag file " + path + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    }
  }
}

TEST(CtlSenders, TheFileIsFoundInTheSidecarDirectory) {
  test::TempDir dir("vantle-ctl");
  write(dir, "diag.json", diag_with(kSenders));
  // VANTLE_SIDECAR_DIR names the directory; the tool reads diag.json inside it.
  Outcome run = ctl({"senders", "--once"}, {{"VANTLE_SIDECAR_DIR", dir.path().string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The second cell of studio's row is its peer.
  EXPECT_EQ(cells(row(run.out, "studio")).at(1), "127.0.0.1:40123") << run.out;

  // Unset or empty, the variable leaves the mixer's own default.
  const std::string fallback = "/home/vantle/mixer-state/diag.json";
  // Checked only where the default diag file is absent, so the result does not depend on a mixer
  // running on this machine.
  if (!std::filesystem::exists(fallback)) {
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      // nullopt leaves the variable unset; "" sets it empty.
      run = ctl({"senders", "--once"}, {{"VANTLE_SIDECAR_DIR", value}});
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("cannot read the diag file " + fallback + ": "), std::string::npos) << run.err;
    }
  }
}

TEST(CtlSenders, TheLiveViewWaitsForTheFileAndEndsOnAStopSignal) {
  test::TempDir dir("vantle-ctl");
  const auto path = dir.path() / "diag.json";
  // The live view starts before the file exists.
  test::Process view({{test::ctl_binary(), "senders", "--file", path.string()}, {}, {}});
  // It reports the wait on stderr.
  ASSERT_TRUE(test::eventually([&] { return view.err().find("waiting for the diag file") != std::string::npos; }))
      << view.err();
  // Replaced whole, as the mixer does.
  write(dir, "diag.json.tmp", diag_with(kSenders));
  std::filesystem::rename(dir.path() / "diag.json.tmp", path);
  // studio's row appears once the file is there.
  EXPECT_TRUE(test::eventually([&] { return !row(view.out(), "studio").empty(); })) << view.out() << view.err();
  write(dir, "diag.json.tmp", diag_with("[]"));
  std::filesystem::rename(dir.path() / "diag.json.tmp", path);
  // An empty list replaces the table.
  EXPECT_TRUE(test::eventually([&] { return view.out().find("no remote senders") != std::string::npos; }));
  view.signal(SIGTERM);
  // A stop signal ends the view with status 0.
  EXPECT_EQ(view.wait(5s), 0);
  // One warning for the missing file, however long it was missing.
  const std::string err = view.err();
  // find and rfind meeting at one place means the warning was written exactly once.
  EXPECT_EQ(err.find("waiting for the diag file"), err.rfind("waiting for the diag file")) << err;
}

// --- a mixer that requires a token -------------------------------------------------

constexpr const char* kToken = "tök\"en \\ 1";

// Answers only requests that carry kToken, as a mixer started with a token file does.
FakeMixer::Answer answer_with_token() {
  // The lambda owns its model and is mutable, so the model's state lasts across requests as it
  // would in a plain MixerModel.
  return [model = MixerModel()](const Plain& request) mutable -> std::vector<std::string> {
    // A request that is not an object, or lacks exactly kToken, gets no reply at all; the object
    // check comes first because nlohmann::json's value() works only on objects.
    if (!request.is_object() || request.value("token", Plain()) != Plain(kToken)) return {};
    return model(request);
  };
}

TEST(CtlToken, EveryRequestCarriesTheTokenOfTheFile) {
  test::TempDir dir("vantle-ctl");
  // Only the first line is the token; its "\r\n" and the second line are not part of it.
  const std::string token_file = write(dir, "token", std::string(kToken) + "\r\nnot this line\n");
  struct Case {
    std::vector<std::string> args;
    std::size_t requests;  // the command's own and the get_config behind it
  };
  // --json get-config sends one request; get-state adds get_config to name rows; set-session-delay
  // adds its fence; set-pan adds the fence and get_state; relay-bye and raw send only their own.
  for (const auto& c : {Case{{"--json", "get-config"}, 1}, Case{{"get-state"}, 2},
                        Case{{"set-session-delay", "booth", "20"}, 2}, Case{{"set-pan", "mic", "1"}, 3},
                        Case{{"relay-bye", "booth"}, 1}, Case{{"raw", R"({"op":"get_midi_state"})"}, 1}}) {
    SCOPED_TRACE(c.args.back());
    FakeMixer mixer(answer_with_token());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--token-file", token_file});
    const Outcome run = ctl_to(mixer, args);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto requests = mixer.requests(c.requests);
    ASSERT_EQ(requests.size(), c.requests);
    // Every request, follow-ups included, carries the token.
    for (const auto& r : requests) EXPECT_EQ(r.value.value("token", Plain()), kToken) << r.text;
  }

  // The variable names the file when the option does not.
  FakeMixer mixer(answer_with_token());
  // CONTROL_TOKEN_FILE names the file when --token-file does not; ctl() unsets it unless a test
  // sets it.
  Outcome run = ctl({"--to", mixer.address(), "get-state"}, {{"CONTROL_TOKEN_FILE", token_file}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "scene: default")) << run.out;

  // Without it the mixer stays silent: no success is claimed.
  run = ctl_to(mixer, {"--timeout", "300", "--confirm", "set-pan", "mic", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no reply from"), std::string::npos) << run.err;
}

TEST(CtlToken, RawRequestsGetTheTokenInFrontUnlessTheyNameTheirOwn) {
  test::TempDir dir("vantle-ctl");
  const std::string token_file = write(dir, "token", "abc\n");
  struct Case {
    std::string raw, sent;
  };
  // The token goes in as the first member, right after the opening brace, keeping any text before
  // it; non-objects and objects that already name a token, even twice, go out unchanged; a
  // repeated op does not stop the insertion.
  for (const auto& c : {Case{R"( {"channel":"mic","pan":-1,"op":"set_pan"})", R"( {"token":"abc","channel":"mic","pan":-1,"op":"set_pan"})"},
                        Case{"{ }", R"({"token":"abc" })"}, Case{"[1]", "[1]"},
                        Case{R"({"op":"get_state","token":"other"})", R"({"op":"get_state","token":"other"})"},
                        Case{R"({"op":"relay_bye","token":"a","token":"b"})", R"({"op":"relay_bye","token":"a","token":"b"})"},
                        Case{R"({"op":"get_state","op":"get_state"})", R"({"token":"abc","op":"get_state","op":"get_state"})"}}) {
    SCOPED_TRACE(c.raw);
    // Nothing is answered; only the text sent is checked.
    FakeMixer mixer([](const Plain&) { return std::vector<std::string>{}; });
    // A short timeout, in case the tool waits for a reply.
    const Outcome run = ctl_to(mixer, {"--token-file", token_file, "--timeout", "100", "raw", c.raw});
    const auto requests = mixer.requests(1);
    ASSERT_EQ(requests.size(), 1u) << run.err;
    EXPECT_EQ(requests[0].text, c.sent);
  }
}

TEST(CtlToken, AnUnusableTokenFileIsRefusedBeforeAnythingIsSent) {
  test::TempDir dir("vantle-ctl");
  // 8180 bytes of token plus the rest of a request exceed 8192.
  const std::string long_token = write(dir, "long", std::string(8180, 'x'));
  for (const auto& [args, message] :
       {std::pair<std::vector<std::string>, std::string>{{"--token-file", (dir.path() / "missing").string(), "get-config"},
                                                          "--token-file: reading control token file " +
                                                              (dir.path() / "missing").string() + ": No such file"},
        {{"--token-file", write(dir, "empty", "\n"), "get-config"}, "first line is empty"},
        {{"--token-file", long_token, "set-pan", "mic", "1"}, "the mixer reads at most 8192 bytes"}}) {
    SCOPED_TRACE(args[1]);
    FakeMixer mixer;
    const Outcome run = ctl_to(mixer, args);
    // A bad token file is a command-line mistake, status 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    // Nothing reached the mixer within 100 ms.
    EXPECT_TRUE(mixer.requests(1, 100ms).empty());
  }
}

}  // namespace
}  // namespace vantle::ctl
