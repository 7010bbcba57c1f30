// The buses leaving the machine as standard streams: vantle-egress has ffmpeg encode
// what the mixer plays and publishes it on an Icecast 2 mount or as RTP described by
// an SDP file. A listener (ffmpeg) decodes the tone a JACK client plays into the mixer
// back at its frequency and level, and again after the encoder has been killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/icecast_server.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "support/stream_decoder.hpp"
#include "support/tone_analysis.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kToneHz = 1000;
// The tone goes into the channel at -6 dBFS. Its main fader at 0.5 and its pan half left
// (the right side halved) put main's left side at -12 dBFS and its right at -18 dBFS, so
// a pair swapped or mixed down to one shows. Its monitor send is at unity.
constexpr float kTone = 0.5f;
constexpr double kMainLeft = 0.25, kMainRight = 0.125;
constexpr double kMonitorLeft = 0.5, kMonitorRight = 0.25;
// RTP's default, 24-bit linear, adds nothing a tone at these levels would show.
constexpr double kL24ThdN = -110;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Whether `pid` runs (a zombie waiting for its parent does not).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

class Egress : public MixerTest {
 protected:
  void SetUp() override {
    if (!on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
  }
  void TearDown() override {
    stop_egress();
    probe_.reset();
    MixerTest::TearDown();
  }

  // The mixer with the channel "voice" on main and monitor as above, the tone playing into it.
  void start_playing(MixerConfig initial) {
    start(initial.channel(mono("voice").main(0.5).monitor(1.0).pan(-0.5)));
    probe_ = std::make_unique<JackProbe>(jack_, std::vector<std::string>{"tone"}, std::vector<std::string>{});
    probe_->connect(probe_->source_name(0), "desk:voice_in");
    probe_->set_tone(0, kTone, kToneHz);
  }

  ProcessOptions egress_options(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}) const {
    ProcessOptions options;
    options.argv = {egress_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.insert(options.argv.end(), {"--mixer", "desk"});
    options.env["VANTLE_EGRESS_PASSWORD"] = std::nullopt;
    for (const auto& [name, value] : env) options.env[name] = value;
    options.cwd = home_.path().string();
    use_jack(options, &jack_);
    return options;
  }

  // vantle-egress on the fixture's JACK server, from the test's directory.
  void start_egress(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    egress_ = std::make_unique<Process>(egress_options(args, env));
  }

  // The encoder the wrapper runs now: its one child named ffmpeg, other than `previous`.
  pid_t encoder(pid_t previous = -1) {
    pid_t found = -1;
    eventually(
        [&] {
          const auto children = children_named(egress_->pid(), "ffmpeg");
          found = children.size() == 1 && children[0] != previous ? children[0] : -1;
          return found > 0;
        },
        12s);
    return found;
  }

  // Stops the wrapper as a service manager does; it takes its encoder along and ends well.
  void stop_egress() {
    if (!egress_) return;
    const auto encoders = children_named(egress_->pid(), "ffmpeg");
    egress_->signal(SIGTERM);
    EXPECT_EQ(egress_->wait(8s), 0) << egress_->err();
    for (pid_t pid : encoders) EXPECT_FALSE(running(pid)) << "the encoder " << pid << " outlived the wrapper";
    egress_.reset();
  }

  // The tone at its frequency on both sides of `stream`, at `left` and `right` (peaks)
  // within `tolerance_db`, and no more noise and distortion than `thd_n_db` (what the
  // codec's own error allows: a 24-bit path cut to 16 bits shows here, not in the level).
  // Measured in windows of 85 ms over the last 1.5 s (a decoder's first frames may still
  // be settling), as the median of the windows without a dropout: a JACK xrun on a busy
  // machine puts a click in the stream as in any JACK client's recording, which must not
  // read as a wrong level. Most windows must be clean.
  void expect_tone(const DecodedStream& stream, double left, double right, double tolerance_db,
                   double thd_n_db) const {
    ASSERT_TRUE(stream.ok()) << stream.error;
    const double expected[] = {left, right};
    for (int side : {0, 1}) {
      SCOPED_TRACE(side == 0 ? "left" : "right");
      const auto report = analyse_tone(stream.tail(side, 1.5), DecodedStream::kRate, kToneHz);
      std::vector<double> hz, level;
      std::string dropouts;
      for (const auto& w : report.windows) {
        if (w.clean) {
          hz.push_back(w.fit.frequency_hz);
          level.push_back(w.fit.amplitude);
        }
      }
      for (const auto& d : report.dropouts) {
        dropouts += std::string(d.kind == Dropout::Kind::silence ? " silence" : " jump") + " at " +
                    std::to_string(d.position) + " (" + std::to_string(d.length) + " samples)";
      }
      ASSERT_GE(report.windows.size(), 16u) << "no tone in the stream";
      ASSERT_GT(2 * level.size(), report.windows.size())
          << level.size() << " of " << report.windows.size() << " windows are clean; dropouts:" << dropouts << "\n"
          << egress_->err();
      EXPECT_NEAR(median(hz), kToneHz, 1.0) << "dropouts:" << dropouts;
      EXPECT_NEAR(dbfs(median(level)), dbfs(expected[side]), tolerance_db) << "dropouts:" << dropouts;
      EXPECT_LT(*report.median_thd_n_db, thd_n_db);
    }
  }

  // What a listener decodes of `source`. On a loaded machine the dummy JACK server can
  // stall: the encoder's first packets (without which Icecast answers 404) come late, or
  // ffmpeg's JACK input gives up and the wrapper starts a new encoder, which is its job.
  // A listener that got nothing tries again a second later, at most twice, as a player
  // would; what it finally decodes is what the test judges.
  DecodedStream listen(const std::string& source, double seconds, const std::string& format = "") const {
    DecodedStream stream;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(1s);
      stream = decode_stream(source, seconds, format);
      if (stream.ok()) break;
      stream.error += "\nthe wrapper's log:\n" + egress_->err();
    }
    return stream;
  }

  // Kills the encoder now running as a crash would, and waits until the wrapper has seen
  // an encoder end (this one, or one that a stalled JACK server ended just before).
  pid_t kill_encoder() {
    const pid_t pid = encoder();
    if (pid <= 0) return pid;
    const auto ended = count_of(egress_->err(), "encoder ended (");
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return count_of(egress_->err(), "encoder ended (") > ended; }, 5s)) << egress_->err();
    EXPECT_THAT(egress_->err(), HasSubstr("; restarting in "));
    return pid;
  }

  std::unique_ptr<JackProbe> probe_;
  std::unique_ptr<Process> egress_;
};

struct IcecastCase {
  const char* codec;
  const char* mount;
  const char* content_type;
  const char* format;  // what the listener is told it is
  double thd_n_db;     // the most noise and distortion the codec adds to the tone
};
void PrintTo(const IcecastCase& c, std::ostream* out) { *out << c.codec; }

class EgressToIcecast : public Egress, public ::testing::WithParamInterface<IcecastCase> {
 protected:
  void SetUp() override {
    if (auto missing = IcecastServer::unavailable()) GTEST_SKIP() << *missing;
  }
};

TEST_P(EgressToIcecast, TheMainBusIsOnTheMountAndBackSoonAfterTheEncoderDies) {
  const auto& c = GetParam();
  IcecastServer icecast(home_.path(), "the source password");
  start_playing(config());
  start_egress({"icecast", "--server", icecast.server_url(), "--mount", c.mount, "--codec", c.codec},
               {{"VANTLE_EGRESS_PASSWORD", "the source password"}});
  const std::string live = "vantle-egress: live on " + icecast.url(c.mount);
  ASSERT_TRUE(egress_->wait_for_err(live, 15s)) << egress_->err() << icecast.log();
  std::optional<IcecastMount> mount;
  ASSERT_TRUE(eventually([&] { return (mount = icecast.mount(c.mount)).has_value(); }, 3s)) << icecast.log();
  EXPECT_EQ(mount->content_type, c.content_type);
  expect_tone(listen(icecast.url(c.mount), 3, c.format), kMainLeft, kMainRight, 1.0, c.thd_n_db);

  // The encoder dies as in a crash: the wrapper says so and starts another, and the
  // mount is live again with the tone on it.
  const auto lives = count_of(egress_->err(), live);
  const auto killed = Clock::now();
  const pid_t first = kill_encoder();
  ASSERT_GT(first, 0) << egress_->err();
  const bool back = eventually(
      [&] { return count_of(egress_->err(), live) > lives && icecast.mount(c.mount).has_value(); }, 15s);
  const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
  ASSERT_TRUE(back) << egress_->err() << icecast.log();
  EXPECT_LE(seconds, 10.0) << "the mount came back " << seconds << " s after the encoder died";
  RecordProperty("mount_back_ms", static_cast<int>(seconds * 1000));
  EXPECT_GT(encoder(first), 0) << egress_->err();
  expect_tone(listen(icecast.url(c.mount), 3, c.format), kMainLeft, kMainRight, 1.0, c.thd_n_db);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EgressToIcecast,
                         ::testing::Values(IcecastCase{"opus", "/main.ogg", "audio/ogg", "ogg", -35},
                                           IcecastCase{"mp3", "/main.mp3", "audio/mpeg", "mp3", -70}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST_F(Egress, AWrongSourcePasswordIsRefusedRetriedAndNeverShown) {
  if (auto missing = IcecastServer::unavailable()) GTEST_SKIP() << *missing;
  IcecastServer icecast(home_.path(), "the right one");
  start_playing(config());
  const std::string wrong = "not-the-password-7f3a";
  const auto password_file = home_.path() / "source-password";
  write_file(password_file, wrong + "\n");
  const std::vector<std::string> args = {"icecast", "--server", icecast.server_url(), "--mount", "/main.ogg",
                                         "--password-file", password_file.string()};

  // --print shows the encoder's command line, which never holds the password.
  auto with_print = args;
  with_print.push_back("--print");
  const auto printed = Process::run(egress_options(with_print), 10s);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_THAT(printed.out, HasSubstr("ffmpeg"));
  EXPECT_THAT(printed.out, HasSubstr("jack"));
  EXPECT_THAT(printed.out + printed.err, Not(HasSubstr(wrong)));

  // The server refuses the source: the wrapper says why and tries again, later each time.
  start_egress(args);
  bool appeared = false;
  const bool retried = eventually(
      [&] {
        appeared = appeared || !icecast.mounts().empty();
        return egress_->err().find("; restarting in 2 s") != std::string::npos;
      },
      15s);
  ASSERT_TRUE(retried) << egress_->err() << icecast.log();
  EXPECT_FALSE(appeared) << icecast.log();
  EXPECT_EQ(egress_->wait(0ms), std::nullopt) << "the wrapper ended: " << egress_->err();
  const auto err = egress_->err();
  EXPECT_THAT(err, HasSubstr("refused"));
  EXPECT_THAT(err, HasSubstr("401"));
  EXPECT_THAT(err, Not(HasSubstr("live on")));
  EXPECT_THAT(err, Not(HasSubstr(wrong)));
}

struct RtpCase {
  const char* codec;
  const char* rtpmap;  // what the SDP file names it
  double tolerance_db;
  double thd_n_db;
};
void PrintTo(const RtpCase& c, std::ostream* out) { *out << c.codec; }

class EgressToRtp : public Egress, public ::testing::WithParamInterface<RtpCase> {};

TEST_P(EgressToRtp, AReceiverOfTheSdpFileHearsTheMainBusAlsoAfterTheEncoderDies) {
  const auto& c = GetParam();
  start_playing(config());
  const auto port = std::to_string(free_rtp_port());
  const auto sdp = home_.path() / "main.sdp";
  start_egress({"rtp", "--to", "127.0.0.1:" + port, "--codec", c.codec, "--sdp", sdp.string()});
  ASSERT_TRUE(egress_->wait_for_err("vantle-egress: sending rtp to 127.0.0.1:" + port + ", SDP in " + sdp.string(), 15s))
      << egress_->err();
  const auto description = read_file(sdp);
  EXPECT_THAT(description, HasSubstr("m=audio " + port + " RTP/AVP "));
  EXPECT_THAT(description, HasSubstr("c=IN IP4 127.0.0.1"));
  EXPECT_THAT(description, HasSubstr(std::string(" ") + c.rtpmap));
  expect_tone(listen(sdp.string(), 2), kMainLeft, kMainRight, c.tolerance_db, c.thd_n_db);

  // The encoder dies; while the wrapper restarts it, the SDP file is whole whenever it is
  // read, and a new receiver hears the tone again.
  const std::string sending = "vantle-egress: sending rtp to";
  const auto sendings = count_of(egress_->err(), sending);
  const pid_t first = kill_encoder();
  ASSERT_GT(first, 0) << egress_->err();
  std::size_t reads = 0;
  const bool restarted = eventually(
      [&] {
        const auto now = read_file(sdp);
        EXPECT_THAT(now, HasSubstr(c.rtpmap)) << "read " << reads;
        ++reads;
        return count_of(egress_->err(), sending) > sendings;
      },
      15s);
  ASSERT_TRUE(restarted) << egress_->err();
  EXPECT_GT(encoder(first), 0) << egress_->err();
  const auto renewed = read_file(sdp);
  EXPECT_THAT(renewed, HasSubstr("m=audio " + port + " RTP/AVP "));
  EXPECT_THAT(renewed, HasSubstr(std::string(" ") + c.rtpmap));
  expect_tone(listen(sdp.string(), 2), kMainLeft, kMainRight, c.tolerance_db, c.thd_n_db);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EgressToRtp,
                         ::testing::Values(RtpCase{"l24", "L24/48000/2", 0.1, -110},
                                           RtpCase{"l16", "L16/48000/2", 0.1, -70},
                                           RtpCase{"opus", "opus/48000/2", 1.0, -35}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST_F(Egress, AMixerThatRestartsIsWiredToTheEncoderAgain) {
  start_playing(config());
  const auto port = std::to_string(free_rtp_port());
  const auto sdp = home_.path() / "main.sdp";
  start_egress({"rtp", "--to", "127.0.0.1:" + port, "--sdp", sdp.string()});
  ASSERT_TRUE(egress_->wait_for_err("vantle-egress: sending rtp to", 15s)) << egress_->err();
  const auto wired = [&] {
    const auto lines = jack_.lsp({"-c", "vantle-egress-main:input_"});
    return std::count(lines.begin(), lines.end(), "   desk:main_relay_line_1") == 1 &&
           std::count(lines.begin(), lines.end(), "   desk:main_relay_line_2") == 1;
  };
  ASSERT_TRUE(eventually(wired, 5s)) << egress_->err();

  // The mixer goes away and comes back with new ports: nothing but the wrapper joins
  // them to the encoder again.
  stop();
  probe_.reset();
  start_stored();
  const auto restarted = Clock::now();
  probe_ = std::make_unique<JackProbe>(jack_, std::vector<std::string>{"tone"}, std::vector<std::string>{});
  probe_->connect(probe_->source_name(0), "desk:voice_in");
  probe_->set_tone(0, kTone, kToneHz);
  // The wrapper looks every 2 s; jack_lsp and jack_connect take their time on a busy machine.
  ASSERT_TRUE(eventually(wired, 8s)) << egress_->err();
  const double seconds = std::chrono::duration<double>(Clock::now() - restarted).count();
  EXPECT_LE(seconds, 5.0);
  RecordProperty("wired_again_ms", static_cast<int>(seconds * 1000));
  expect_tone(listen(sdp.string(), 2), kMainLeft, kMainRight, 0.1, kL24ThdN);
}

TEST_F(Egress, ALocalRelaySinksPortsCarryTheBusAssignedToIt) {
  start_playing(config().local_sink("stream", "stream_1", "stream_2", "monitor"));
  const auto port = std::to_string(free_rtp_port());
  const auto sdp = home_.path() / "stream.sdp";
  start_egress({"rtp", "--from", "desk:stream_1,desk:stream_2", "--client", "stream-egress", "--to",
                "127.0.0.1:" + port, "--sdp", sdp.string()});
  ASSERT_TRUE(egress_->wait_for_err("vantle-egress: sending rtp to", 15s)) << egress_->err();
  // The wrapper joins the sink to its encoder.
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = jack_.lsp({"-c", "stream-egress:input_1"});
        return std::find(lines.begin(), lines.end(), "   desk:stream_1") != lines.end();
      },
      5s))
      << ::testing::PrintToString(jack_.lsp({"-c"}));
  expect_tone(listen(sdp.string(), 2), kMonitorLeft, kMonitorRight, 0.1, kL24ThdN);
}

}  // namespace
}  // namespace vantle::test
