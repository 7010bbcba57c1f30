// vantle-egress's parts that need no encoder: the encoder's command line, the Icecast
// source protocol (against a scripted server on loopback), the SDP it publishes, its
// restart pauses, and its command line's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "encoder.hpp"
#include "icecast.hpp"
#include "sdp.hpp"
#include "supervisor.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vantle::egress {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// True only when `option` is immediately followed by `value`. The loop stops one short of the end,
// so an option in last place never matches, and an empty or one-word list gives false. Every
// adjacent pair is scanned, so `-f` can be checked twice: once for `jack` and once for the output
// format.
bool has_pair(const std::vector<std::string>& args, const std::string& option, const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && args[i + 1] == value) return true;
  }
  return false;
}

Settings settings(Kind kind, Codec codec) {
  Settings s;
  s.kind = kind;
  s.codec = codec;
  s.client = "egress-x";
  s.sources = {"desk:main_relay_line_1", "desk:main_relay_line_2"};
  s.icecast = {"ice.example", 8000, "/main.opus", "source", "s3cret pass", "", "", ""};
  s.rtp.host = "239.69.1.2";
  s.rtp.port = 5004;
  s.rtp.sdp_file = "main.sdp";
  return s;
}

TEST(EgressEncoder, EachCodecGetsItsEncoderContainerAndTiming) {
  struct Case {
    Kind kind;
    Codec codec;
    int packet_ms;
    const char* codec_arg;
    const char* format;
    const char* filters;
  };
  // The `asetnsamples` count is 48000 samples per second times the packet time: 1 ms gives n=48
  // and 4 ms gives n=192. Only the L24 and L16 rows cut packets this way; the Opus and MP3 rows
  // resample and retime only.
  const Case cases[] = {
      {Kind::kIcecast, Codec::kOpus, 1, "libopus", "ogg", "aresample=48000,asetpts=N/SR/TB"},
      {Kind::kIcecast, Codec::kMp3, 1, "libmp3lame", "mp3", "aresample=48000,asetpts=N/SR/TB"},
      {Kind::kRtp, Codec::kL24, 1, "pcm_s24be", "rtp", "aresample=48000,asetnsamples=n=48:p=0,asetpts=N/SR/TB"},
      {Kind::kRtp, Codec::kL16, 4, "pcm_s16be", "rtp", "aresample=48000,asetnsamples=n=192:p=0,asetpts=N/SR/TB"},
      {Kind::kRtp, Codec::kOpus, 1, "libopus", "rtp", "aresample=48000,asetpts=N/SR/TB"},
  };
  for (const auto& c : cases) {
    // All five rows run inside one test, so the trace names the codec and transport of whichever
    // row fails.
    SCOPED_TRACE(std::string(codec_name(c.codec)) + (c.kind == Kind::kRtp ? " over rtp" : " to icecast"));
    auto s = settings(c.kind, c.codec);
    s.rtp.packet_ms = c.packet_ms;
    const auto args = encoder_command(s, ".main.sdp.encoder");
    EXPECT_EQ(args.front(), "ffmpeg");
    EXPECT_TRUE(has_pair(args, "-f", "jack"));
    EXPECT_TRUE(has_pair(args, "-i", "egress-x"));
    EXPECT_TRUE(has_pair(args, "-c:a", c.codec_arg));
    EXPECT_TRUE(has_pair(args, "-f", c.format));
    EXPECT_TRUE(has_pair(args, "-af", c.filters));
    // Only the lossy codecs are given a bitrate; for the PCM rows the `-b:a 128k` pair must be
    // absent.
    const bool lossy = c.codec == Codec::kOpus || c.codec == Codec::kMp3;
    EXPECT_EQ(has_pair(args, "-b:a", "128k"), lossy);
    if (c.kind == Kind::kIcecast) {
      // For Icecast the encoder writes to its standard output, `pipe:1`, rather than to a network
      // address.
      EXPECT_EQ(args.back(), "pipe:1");
    } else {
      EXPECT_TRUE(has_pair(args, "-sdp_file", ".main.sdp.encoder"));
      EXPECT_EQ(args.back(), "rtp://239.69.1.2:5004?ttl=16");
    }
    // The source password travels to the server only, never through a command line.
    for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("s3cret")));
  }
  // One JACK port per source, named after the client with inputs counted from 1, so two sources
  // give `input_1` and `input_2`.
  EXPECT_EQ(encoder_inputs(settings(Kind::kRtp, Codec::kL24)),
            (std::vector<std::string>{"egress-x:input_1", "egress-x:input_2"}));
}

TEST(EgressEncoder, ThePrintedCommandLineReadsBackIntoTheSameWords) {
  // The words cover the cases a shell treats specially: a space, a single quote, an empty word, a
  // `$` that must not expand, a double quote, and `;` and `|`.
  const std::vector<std::string> words = {"ffmpeg", "plain-word", "two words", "it's", "", "$HOME", "a\"b", "x;y|z"};
  test::ProcessOptions options;
  // The shell's own word splitting of `shell_line`'s text is the check. Each word comes back
  // bracketed, so a split or joined word changes the output.
  options.argv = {"/bin/sh", "-c", "for w in " + shell_line(words) + "; do printf '[%s]' \"$w\"; done"};
  const auto result = test::Process::run(options, 10s);
  EXPECT_EQ(result.out, "[ffmpeg][plain-word][two words][it's][][$HOME][a\"b][x;y|z]");
}

TEST(EgressIcecast, Base64MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  // The inputs cover every remainder modulo 3: one leftover byte pads with `==`, two with `=`, and
  // none with nothing.
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64(in), out) << in;
  // The explicit length keeps the trailing NUL. High bytes must encode as bytes, and three bytes
  // need no padding.
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(EgressIcecast, TheRequestOpensTheMountWithTheCredentialsAndType) {
  auto s = settings(Kind::kIcecast, Codec::kOpus).icecast;
  // The credentials are `user:password` in base64, with the space in the password kept. The
  // content type follows the codec: `audio/ogg` for Opus and `audio/mpeg` for MP3.
  const auto plain = source_request(s, Codec::kOpus);
  EXPECT_TRUE(plain.starts_with("PUT /main.opus HTTP/1.1\r\n")) << plain;
  EXPECT_THAT(plain, HasSubstr("\r\nAuthorization: Basic " + base64("source:s3cret pass") + "\r\n"));
  EXPECT_THAT(plain, HasSubstr("\r\nContent-Type: audio/ogg\r\n"));
  EXPECT_THAT(plain, Not(HasSubstr("Ice-Name")));
  // The request must end with the empty line that closes the headers, since the stream body
  // follows it directly.
  EXPECT_TRUE(plain.ends_with("\r\n\r\n"));
  s.name = "Station main";
  const auto mp3 = source_request(s, Codec::kMp3);
  EXPECT_THAT(mp3, HasSubstr("\r\nContent-Type: audio/mpeg\r\n"));
  EXPECT_THAT(mp3, HasSubstr("\r\nIce-Name: Station main\r\n"));
}

// `source_refusal` returns an empty optional when the source is taken, and otherwise a reason. 401
// names the credentials, 403 the mount, and any other status the source in general. The status
// text is quoted, followed by the body text after a colon when there is one. Anything that is not
// an HTTP status line, including an empty answer, is reported as not being an Icecast server.
TEST(EgressIcecast, AnswersAreReadAsTakenOrRefusedWithTheReason) {
  struct Case {
    const char* answer;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", nullptr},
      {"HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\n\r\nYou need to authenticate\r\n",
       "the server refused the source user or password (401 Authentication Required: You need to authenticate)"},
      {"HTTP/1.0 403 Forbidden\r\n\r\nMountpoint in use\r\n", "the server refused the mount (403 Forbidden: Mountpoint in use)"},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", "the server refused the source (500 Internal Server Error)"},
      {"SSH-2.0-OpenSSH\r\n", "the server did not answer as an Icecast server does"},
      {"", "the server did not answer as an Icecast server does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto refusal = source_refusal(c.answer);
    if (c.refusal == nullptr) {
      // The streamed text is built only when the expectation fails, which is exactly when
      // `refusal` holds a value to dereference.
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      // `value_or("taken")` turns a wrongly accepted answer into a readable mismatch instead of an
      // empty-optional dereference.
      EXPECT_EQ(refusal.value_or("taken"), c.refusal);
    }
  }
}

// A TCP server on loopback that plays the Icecast side of one connection.
class ScriptedServer {
 public:
  // The zeroed `sin_port` lets the kernel choose a free loopback port, which `getsockname` then
  // reads back. The backlog of 1 is enough, since `serve` accepts a single connection.
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 1);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // The thread starts last, after `listener_` and `port_` are set, because `serve` uses the
    // listener straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an `accept` still blocked when no client came, so the join cannot wait
  // forever. The close comes after the join so the thread never uses a descriptor that is already
  // closed.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that nobody came to
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Everything the client sent, once it closed the connection.
  std::string received() {
    // Joining first means the caller sees `received_` only after `serve` has finished writing it.
    // That happens when the client closes, or when the server breaks off after a refusal. The call
    // blocks until then.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Bytes are appended until the client closes. The answer goes out once, after the first blank
  // line that ends the headers. An empty answer means staying silent while still reading. Any
  // answer that does not start with `HTTP/1.0 200` is followed by an immediate close. A 200 keeps
  // reading, so the stream body that follows is captured too.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    bool answered = false;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received_.append(buffer, static_cast<std::size_t>(n));
      if (!answered && received_.find("\r\n\r\n") != std::string::npos) {
        answered = true;
        // Silent: keeps listening until the client gives up. Refusing: closes.
        if (answer_.empty()) continue;
        ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (!answer_.starts_with("HTTP/1.0 200")) break;
      }
    }
    ::close(fd);
  }
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

// Four outcomes run in turn against one set of Icecast settings, with only the port changed:
// taken, refused for credentials, no answer within the timeout, and nothing listening.
TEST(EgressIcecast, AnAcceptedSourceCarriesTheStreamAndARefusalSaysWhy) {
  auto s = settings(Kind::kIcecast, Codec::kOpus).icecast;
  s.host = "127.0.0.1";
  {
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n");
    s.port = server.port();
    {
      // The inner scope ends the connection before `received()` is called. Without that, the
      // server's read loop would never end and the join would block.
      auto source = SourceConnection::open(s, Codec::kOpus, 2s);
      source.send("OggS first page");
      source.send("OggS second page");
    }
    const auto received = server.received();
    EXPECT_TRUE(received.starts_with("PUT /main.opus HTTP/1.1\r\n"));
    // The sent chunks follow the header's blank line directly, with nothing framing them.
    EXPECT_TRUE(received.ends_with("\r\n\r\nOggS first pageOggS second page")) << received;
  }
  {
    ScriptedServer server("HTTP/1.0 401 Authentication Required\r\n\r\nYou need to authenticate\r\n");
    s.port = server.port();
    try {
      SourceConnection::open(s, Codec::kOpus, 2s);
      ADD_FAILURE() << "a refused source was taken";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("refused the source user or password"));
    }
  }
  {
    ScriptedServer silent("");
    s.port = silent.port();
    // The silent server never answers, so `open` must give up on its own 300 ms limit. The 2 s
    // bound shows it did not wait much longer.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(
        try { SourceConnection::open(s, Codec::kOpus, 300ms); } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("no answer from 127.0.0.1:"));
          throw;
        },
        Error);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
  // Nobody listening.
  const std::uint16_t closed = [] {
    // The server is destroyed when the lambda returns, so its port is left with nobody listening
    // and the connect is refused.
    ScriptedServer gone("");
    return gone.port();
  }();
  s.port = closed;
  try {
    SourceConnection::open(s, Codec::kOpus, 1s);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("connecting to 127.0.0.1:"));
    EXPECT_THAT(e.what(), HasSubstr("refused"));
  }
}

// Each case removes the highest-ranked source still present: `--password-file` first, then
// `VANTLE_EGRESS_PASSWORD`, then the file `password` under `CREDENTIALS_DIRECTORY`.
TEST(EgressIcecast, ThePasswordComesFromTheFileTheVariableOrTheUnitsCredentialInThatOrder) {
  const test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  // Only the first line of the file is the password; the second line and the line feed must not be
  // sent. The credential file ends in CRLF, and `from-credential` is expected without it.
  const auto file = write("pw", "from-file\nsecond line\n");
  std::filesystem::create_directories(dir.path() / "credentials");
  write("credentials/password", "from-credential\r\n");
  struct Case {
    bool with_file, with_variable, with_credential;
    const char* sent;
  };
  for (const auto& c : {Case{true, true, true, "from-file"}, Case{false, true, true, "from-variable"},
                        Case{false, false, true, "from-credential"}}) {
    // A 401 keeps the wrapper retrying instead of ending, so the test stops it with SIGTERM and
    // expects status 0.
    ScriptedServer server("HTTP/1.0 401 Authentication Required\r\n\r\n");
    test::ProcessOptions options;
    options.argv = {test::egress_binary(), "icecast", "--server", "http://127.0.0.1:" + std::to_string(server.port()),
                    "--mount", "/main.opus", "--encoder", "/nonexistent/ffmpeg"};
    if (c.with_file) options.argv.insert(options.argv.end(), {"--password-file", file});
    options.env["VANTLE_EGRESS_PASSWORD"] = c.with_variable ? std::optional<std::string>("from-variable") : std::nullopt;
    options.env["CREDENTIALS_DIRECTORY"] =
        c.with_credential ? std::optional<std::string>((dir.path() / "credentials").string()) : std::nullopt;
    test::Process egress(options);
    // This returns once the server has answered and closed, so the request has been captured
    // before the process is signalled.
    const auto request = server.received();
    egress.signal(SIGTERM);
    EXPECT_EQ(egress.wait(5s), 0) << egress.err();
    EXPECT_THAT(request, HasSubstr("Authorization: Basic " + base64(std::string("source:") + c.sent) + "\r\n"));
    // The refusal is said, and the wrapper keeps trying rather than ending.
    EXPECT_THAT(egress.err(), HasSubstr("refused the source user or password"));
  }
}

TEST(EgressIcecast, AnEncoderThatCannotRunEndsTheWrapperWithWhy) {
  ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n");
  test::ProcessOptions options;
  options.argv = {test::egress_binary(), "icecast", "--server", "http://127.0.0.1:" + std::to_string(server.port()),
                  "--mount", "/main.opus", "--encoder", "/nonexistent/ffmpeg"};
  options.env["VANTLE_EGRESS_PASSWORD"] = "pw";
  const auto result = test::Process::run(options, 10s);
  // With the source accepted, an encoder that cannot be started ends the wrapper with status 1 and
  // the system's error text. Command-line mistakes end with 2.
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("vantle-egress: running /nonexistent/ffmpeg: No such file or directory"));
}

TEST(EgressSdp, TheEncodersDescriptionGetsItsNameAndPacketTime) {
  const std::string raw =
      "v=0\r\no=- 0 0 IN IP4 239.69.1.2\r\ns=No Name\r\nc=IN IP4 239.69.1.2/16\r\nt=0 0\r\n"
      "a=tool:libavformat\r\nm=audio 5004 RTP/AVP 97\r\nb=AS:2304\r\na=rtpmap:97 L24/48000/2\r\n";
  // The `s=` line takes the given name, and `a=ptime:1` is added at the end. All other lines are
  // kept in order.
  EXPECT_EQ(published_sdp(raw, "vantle-mixer main", 1),
            "v=0\r\no=- 0 0 IN IP4 239.69.1.2\r\ns=vantle-mixer main\r\nc=IN IP4 239.69.1.2/16\r\nt=0 0\r\n"
            "a=tool:libavformat\r\nm=audio 5004 RTP/AVP 97\r\nb=AS:2304\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n");

  // Line feeds alone become CRLF; a packet time already there is replaced, not doubled.
  const std::string opus =
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nt=0 0\nm=audio 5006 RTP/AVP 97\na=rtpmap:97 opus/48000/2\n"
      "a=ptime:40\na=fmtp:97 sprop-stereo=1\n";
  // The existing `a=ptime:40` becomes `a=ptime:20` in its own place, still before `fmtp`.
  const auto published = published_sdp(opus, "cue", 20);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published,
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cue\r\nt=0 0\r\nm=audio 5006 RTP/AVP 97\r\n"
            "a=rtpmap:97 opus/48000/2\r\na=ptime:20\r\na=fmtp:97 sprop-stereo=1\r\n");

  // What ffmpeg has not finished writing describes nothing yet.
  for (const char* partial : {"", "v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\n", "v=0\r\nm=audio 5004 RTP/AVP 97\r\n",
                              "x=1\r\nm=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L16/48000/2\r\n"}) {
    // The four texts lack, in turn: everything, an `m=` line, an `rtpmap`, and a leading `v=0`.
    // Any one of these is enough to give an empty optional.
    EXPECT_FALSE(published_sdp(partial, "x", 1)) << partial;
  }
}

TEST(EgressRestart, PausesGrowWhileFailuresRepeatAndAHealthyRunStartsAgain) {
  RestartDelay delay;
  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(delay.after_run(2s).count());
  // Repeated short runs double the pause from 1 s up to a cap of 10 s: 1000, 2000, 4000, 8000,
  // then 10000 twice.
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000}));
  // A 30 s run counts as healthy and resets the pause to 1 s. A 29 s run still counts as a
  // failure, so the next pause doubles from that reset, to 2 s.
  EXPECT_EQ(delay.after_run(30s).count(), 1000);
  EXPECT_EQ(delay.after_run(29s).count(), 2000);
}

TEST(EgressCommandLine, MistakesAreRefusedWithWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"icecast", "--mount", "/a"}, "--server is required"},
      {{"icecast", "--server", "https://ice:8443", "--mount", "/a"}, "https is not spoken here"},
      {{"icecast", "--server", "http://source:pw@ice:8000", "--mount", "/a"}, "the password in --password-file"},
      {{"icecast", "--server", "http://ice:99999", "--mount", "/a"}, "the port must be 1 to 65535"},
      {{"icecast", "--server", "http://ice", "--mount", "main"}, "--mount wants a path"},
      {{"icecast", "--server", "http://ice", "--mount", "/a b"}, "--mount wants a path"},
      {{"icecast", "--server", "http://ice", "--mount", "/a"}, "no source password"},
      {{"icecast", "--server", "http://ice", "--mount", "/a", "--password-file", "/nonexistent/pw"},
       "cannot read '/nonexistent/pw'"},
      {{"icecast", "--server", "http://ice", "--mount", "/a", "--codec", "flac"}, "--codec"},
      {{"icecast", "--server", "http://ice", "--mount", "/a", "--codec", "mp3", "--bitrate", "500", "--print"},
       "--bitrate for mp3 is 32 to 320"},
      {{"icecast", "--server", "http://ice", "--mount", "/a", "--bus", "aux", "--print"}, "--bus"},
      {{"icecast", "--server", "http://ice", "--mount", "/a", "--from", "desk:l", "--print"}, "--from wants two"},
      {{"rtp", "--to", "studio.example:5004"}, "--to wants a numeric IPv4 address"},
      {{"rtp", "--to", "239.1.1.1"}, "--to wants a numeric IPv4 address"},
      {{"rtp", "--to", "239.1.1.1:5004", "--packet-ms", "6"}, "--packet-ms for l24 is 1 to 5"},
      {{"rtp", "--to", "239.1.1.1:5004", "--codec", "opus", "--packet-ms", "2"}, "--packet-ms applies to l24 and l16"},
      {{"rtp", "--to", "239.1.1.1:5004", "--client", "a:b"}, "--client"},
  };
  for (const auto& c : cases) {
    test::ProcessOptions options;
    options.argv = {test::egress_binary()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    // The password variable is unset so the `no source password` row depends only on its
    // arguments.
    options.env["VANTLE_EGRESS_PASSWORD"] = std::nullopt;
    const auto result = test::Process::run(options, 10s);
    SCOPED_TRACE(result.err);
    // Every command-line mistake ends with status 2, and the message is prefixed with the program
    // name.
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_TRUE(result.err.starts_with("vantle-egress: "));
  }
}

}  // namespace
}  // namespace vantle::egress
