// The vantle-relay tool against a scripted peer: a test socket plays the mixer (or
// the multicast sender) and the tool's JSON report and WAV recording are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {
namespace {

using namespace std::chrono_literals;
using ByteVec = std::vector<std::uint8_t>;

// One datagram as received: its bytes, already cut to the received length, and the sender's
// endpoint, which the tests use as the address to answer the tool at.
struct Datagram {
  ByteVec bytes;
  net::Endpoint from;
};

// A loopback socket on a free port, with blocking receives that give up after a while.
class Peer {
 public:
  // Binding to port 0 lets the system pick a free port. The 100 ms receive timeout keeps each
  // socket_.receive call short, so the deadline loops in receive can check the clock between
  // attempts.
  Peer() : socket_(net::UdpSocket::create()) {
    socket_.bind(net::Endpoint::loopback(0));
    socket_.set_receive_timeout(100);
  }

  // The port is read back from the bound socket because the system chose it; the tests pass it to
  // the tool as the mixer's port.
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // Retries until `within` has passed, skipping any attempt that yields no datagram (a timeout or
  // another result) and discarding the error. A zero or negative `within` returns nullopt without
  // trying.
  std::optional<Datagram> receive(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      Datagram d;
      // 65536 bytes holds any UDP datagram; the buffer is then shrunk to the length the socket
      // reports.
      d.bytes.resize(65536);
      std::size_t length = 0;
      Status error;
      if (socket_.receive(d.bytes, length, d.from, error) == net::UdpSocket::Received::kDatagram) {
        d.bytes.resize(length);
        return d;
      }
    }
    return std::nullopt;
  }

  // The next datagram whose first byte is `tag`, skipping others.
  std::optional<Datagram> receive_tagged(protocol::wire::Tag tag, std::chrono::milliseconds within) {
    // Each inner receive gets only the time still left, so the whole search stays within `within`.
    // Datagrams with another first byte, and empty ones, are dropped and never seen by later
    // calls.
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (d && !d->bytes.empty() && d->bytes[0] == static_cast<std::uint8_t>(tag)) return d;
    }
    return std::nullopt;
  }

  void send(std::span<const std::uint8_t> bytes, const net::Endpoint& to) {
    // ASSERT_EQ in a void helper records the failure but only returns from this helper, so the
    // calling test keeps running.
    ASSERT_EQ(socket_.send_to(bytes, to), std::nullopt);
  }
  void send(const ByteVec& bytes, const net::Endpoint& to) { send(std::span<const std::uint8_t>(bytes), to); }

 private:
  net::UdpSocket socket_;
};

// Builds a unicast AUDIO datagram: the wire helpers write the header, then each sample follows as
// little-endian 16 bits. For example, -200 is 0xFF38, stored as 0x38 then 0xFF.
ByteVec audio(std::uint32_t session, std::uint32_t sequence, const std::vector<std::int16_t>& samples) {
  ByteVec p(protocol::wire::kAudioHeader + 2 * samples.size());
  protocol::wire::write_audio_header(p.data(), session, sequence);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    p[protocol::wire::kAudioHeader + 2 * i] = static_cast<std::uint8_t>(samples[i]);
    // The cast to uint16 before shifting gives a negative sample's two's-complement high byte
    // without shifting a negative int.
    p[protocol::wire::kAudioHeader + 2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(samples[i]) >> 8);
  }
  return p;
}

// Same sample layout as audio, but after the multicast header, which carries a bus number in place
// of a session.
ByteVec multicast(std::uint8_t bus, std::uint32_t sequence, const std::vector<std::int16_t>& samples) {
  ByteVec p(protocol::wire::kMulticastHeader + 2 * samples.size());
  protocol::wire::write_multicast_header(p.data(), bus, sequence);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    p[protocol::wire::kMulticastHeader + 2 * i] = static_cast<std::uint8_t>(samples[i]);
    p[protocol::wire::kMulticastHeader + 2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(samples[i]) >> 8);
  }
  return p;
}

// Copies a fixed-size encoded packet, such as encode_accept's result, into a ByteVec so it can
// share a list with the built packets.
template <std::size_t N>
ByteVec bytes_of(const std::array<std::uint8_t, N>& packet) {
  return ByteVec(packet.begin(), packet.end());
}

// Drops the first `header` bytes, leaving only the samples the tool is expected to record.
ByteVec payload_of(const ByteVec& packet, std::size_t header) { return ByteVec(packet.begin() + header, packet.end()); }

ByteVec read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, the stream fails and the result is empty.
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const ByteVec& b, std::size_t at) {
  // The top byte is cast to uint32 before the 24-bit shift because a byte above 127 promoted to
  // int and shifted by 24 would overflow int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const ByteVec& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// A 16-bit stereo PCM file at `rate` holding exactly `data`.
void expect_wav(const std::filesystem::path& path, std::uint32_t rate, const ByteVec& data) {
  // The file is checked against the 44-byte canonical header: the RIFF size is 36 plus the data,
  // the fmt chunk is 16 bytes, format 1, two channels, block align 4. The byte rate is rate * 4,
  // so 176400 at 44100 Hz.
  const ByteVec file = read_file(path);
  // ASSERT rather than EXPECT because the checks below index up to byte 44 and past it; a shorter
  // file would be read out of range.
  ASSERT_EQ(file.size(), 44 + data.size());
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(file, 4), 36 + data.size());
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(file, 16), 16u);
  EXPECT_EQ(u16_at(file, 20), 1) << "PCM";
  EXPECT_EQ(u16_at(file, 22), 2) << "channels";
  EXPECT_EQ(u32_at(file, 24), rate);
  EXPECT_EQ(u32_at(file, 28), rate * 4) << "byte rate";
  EXPECT_EQ(u16_at(file, 32), 4) << "block align";
  EXPECT_EQ(u16_at(file, 34), 16) << "bits";
  EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
  EXPECT_EQ(u32_at(file, 40), data.size());
  EXPECT_EQ(ByteVec(file.begin() + 44, file.end()), data);

  // And the same samples as any WAV reader sees them.
  SF_INFO info{};
  // libsndfile parses the file independently, so it must also open as WAV with 16-bit PCM, not
  // just match the byte layout above.
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, static_cast<int>(rate));
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(data.size() / 4));
  // The buffer holds one frame more than expected, and the read asks for frames + 1. A file with
  // extra frames would then change the count instead of being cut off silently.
  std::vector<short> read(data.size() / 2 + 2);
  EXPECT_EQ(sf_readf_short(sf, read.data(), info.frames + 1), info.frames);
  sf_close(sf);
  read.resize(data.size() / 2);
  std::vector<short> sent;
  // The expected samples are rebuilt from the raw bytes as little-endian 16-bit values taken as
  // signed.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sent.push_back(static_cast<short>(u16_at(data, i)));
  EXPECT_EQ(read, sent);
}

test::ProcessOptions relay(std::vector<std::string> args) {
  // The tool's binary path becomes argv[0]; the other two ProcessOptions fields are left empty.
  args.insert(args.begin(), vantle::test::relay_binary());
  return test::ProcessOptions{std::move(args), {}, {}};
}

json::Json report_of(const test::Process& tool) {
  const auto lines = test::lines_of(tool.out());
  // In JSON mode the tool must print exactly one line. With none, an empty object is parsed so
  // each field check fails on its own instead of the test crashing.
  EXPECT_EQ(lines.size(), 1u) << tool.out();
  return json::Json::parse(lines.empty() ? std::string("{}") : lines.front());
}

// Whether a UDP socket of this host is bound to `port` (the tool gives no sign of
// it in JSON mode, and a datagram sent before it binds would be lost).
bool udp_port_bound(std::uint16_t port) {
  // Each /proc/net/udp row has the local address as hex IP:port in its second column. The needle
  // is ':' plus four upper-case hex digits, so port 5006 becomes ":138E". Only sockets listed in
  // this IPv4 table are found.
  std::ifstream table("/proc/net/udp");
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // Only the last five characters are compared, so matching hex digits inside the IP part do not
    // count.
    if (local.size() > 5 && local.substr(local.size() - 5) == needle) return true;
  }
  return false;
}

// After REGISTER and ACCEPT, five session blocks are interleaved with six datagrams to be ignored.
// The report's counters and the WAV contents must reflect the five blocks alone.
TEST(RelayTool, ReportsAndRecordsWhatTheMixerSends) {
  test::TempDir dir;
  const auto wav = dir.path() / "heard.wav";
  Peer mixer;
  // The name contains a non-ASCII UTF-8 sequence, so its bytes are checked unchanged in both the
  // REGISTER and the JSON report.
  test::Process tool(relay({"--mixer", "127.0.0.1:" + std::to_string(mixer.port()), "--name", "booth \xC3\xA9",
                            "--json", "--wav", wav.string()}));

  auto reg = mixer.receive_tagged(protocol::wire::Tag::kRegister, 5s);
  ASSERT_TRUE(reg) << tool.err();
  auto decoded = protocol::wire::decode_register(protocol::wire::Bytes(reg->bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 2);
  EXPECT_EQ(decoded->name, "booth \xC3\xA9");
  // The REGISTER's source is the tool's listening socket, so every later datagram is sent there.
  const net::Endpoint peer = reg->from;

  const std::uint32_t session = 0x00C0FFEE;
  mixer.send(protocol::wire::encode_accept(2, session, 44100, 2), peer);
  // Two frames per block. Steps of 2 and 8 (other buses in between), one late
  // block, one repeated, and datagrams a relay must pass over.
  const std::vector<ByteVec> heard = {
      audio(session, 10, {100, -200, 300, -400}),
      audio(session, 12, {16384, 0, 0, 0}),
      audio(session, 11, {1, 2, 3, 4}),
      audio(session, 12, {5, 6, 7, 8}),
      audio(session, 20, {-16384, 0, 0, 7}),
  };
  // The sixth passed-over datagram goes out alone on the loop's last step. Because the second
  // ACCEPT is ignored, the sample rate stays 44100.
  const std::vector<ByteVec> passed_over = {
      audio(session + 1, 21, {32767, 32767, 32767, 32767}),        // another relay's block
      audio(session, 22, {32767, 32767, 32767, 32767, 1, 1}),      // not the announced size
      {},                                                          // empty datagram
      {0xFF, 1, 2},                                                // unknown tag
      {4, 0xEE, 0xFF},                                             // AUDIO cut short
      bytes_of(protocol::wire::encode_accept(2, session, 8000, 512)),       // a second ACCEPT
  };
  // Arrival order of the heard sequences is 10, 12, 11, 12, 20. That gives steps of 2 (10 to 12)
  // and 8 (12 to 20), with 11 late and the second 12 a duplicate.
  for (std::size_t i = 0; i < std::max(heard.size(), passed_over.size()); ++i) {
    if (i < heard.size()) mixer.send(heard[i], peer);
    if (i < passed_over.size()) mixer.send(passed_over[i], peer);
  }

  // The first PING follows the ACCEPT at once: the mixer holds the audio of a
  // session that has not answered.
  auto ping = mixer.receive_tagged(protocol::wire::Tag::kPing, 3s);
  // receive_tagged skips anything else the tool sends, so other traffic cannot make the PING wait
  // fail.
  ASSERT_TRUE(ping) << "no PING within 3 s";
  EXPECT_EQ(protocol::wire::decode_session_id(protocol::wire::Bytes(ping->bytes)), session);
  mixer.send(protocol::wire::encode_pong(session), peer);
  // A PONG for another session counts as ignored, which keeps pongs at 1 and brings ignored to
  // seven.
  mixer.send(protocol::wire::encode_pong(session + 1), peer);  // not ours

  // SIGINT must lead to a BYE for the session, exit status 0 and the report on stdout.
  tool.signal(SIGINT);
  ASSERT_EQ(tool.wait(5s), 0) << tool.err();
  auto bye = mixer.receive_tagged(protocol::wire::Tag::kBye, 2s);
  ASSERT_TRUE(bye) << "no BYE after SIGINT";
  EXPECT_EQ(protocol::wire::decode_session_id(protocol::wire::Bytes(bye->bytes)), session);

  auto r = report_of(tool);
  EXPECT_EQ(r["mode"], "unicast");
  EXPECT_EQ(r["name"], "booth \xC3\xA9");
  EXPECT_EQ(r["session"], session);
  EXPECT_EQ(r["session_hex"], "0x00c0ffee");
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["sample_rate"], 44100);
  EXPECT_EQ(r["frames_per_packet"], 2);
  // The late and repeated blocks still count as packets: five packets, each of
  // audio_packet_size(2) bytes, carrying two frames each, so ten frames.
  EXPECT_EQ(r["packets"], heard.size());
  EXPECT_EQ(r["bytes"], heard.size() * protocol::wire::audio_packet_size(2));
  EXPECT_EQ(r["frames"], 2 * heard.size());
  EXPECT_EQ(r["first_sequence"], 10);
  EXPECT_EQ(r["last_sequence"], 20);
  EXPECT_EQ(r["sequence_steps_over_one"], 2);
  EXPECT_EQ(r["largest_sequence_step"], 8);
  EXPECT_EQ(r["out_of_order"], 1);
  EXPECT_EQ(r["duplicates"], 1);
  // Gaps in the sequence are not reported as losses in unicast mode, so lost is null there.
  EXPECT_TRUE(r["lost"].is_null()) << "steps of the shared counter are no losses";
  // The largest magnitude is 16384 (and -16384), which is 0.5 of full scale; 20·log10(0.5) ≈
  // -6.0206 dBFS.
  EXPECT_EQ(r["peak"], 0.5);
  EXPECT_NEAR(r["peak_dbfs"].get<double>(), -6.0206, 1e-3);
  EXPECT_GE(r["pings"].get<int>(), 1);
  EXPECT_EQ(r["pongs"], 1);
  EXPECT_EQ(r["ignored"], passed_over.size() + 1);  // and the foreign PONG
  ASSERT_TRUE(r["since_last_packet_s"].is_number());
  EXPECT_GE(r["since_last_packet_s"].get<double>(), 0.0);
  EXPECT_GE(r["duration_s"].get<double>(), 0.0);
  EXPECT_EQ(r["wav"], wav.string());
  EXPECT_EQ(r["wav_frames"], 2 * heard.size());

  ByteVec data;
  // The WAV holds every heard block's samples in arrival order, including the late and repeated
  // ones.
  for (const auto& p : heard) {
    const ByteVec samples = payload_of(p, protocol::wire::kAudioHeader);
    data.insert(data.end(), samples.begin(), samples.end());
  }
  expect_wav(wav, 44100, data);
}

// A mixer that stops answering PINGs (restarted, or it lost the session) gets a new
// REGISTER from the same socket, and the relay follows the session it is given then.
TEST(RelayTool, RegistersAgainWhenPingsGoUnanswered) {
  // After one PONG for session 7, no more PINGs are answered; the tool must register again within
  // 8 s from the same endpoint and then follow session 8.
  Peer mixer;
  test::Process tool(relay({"--mixer", "127.0.0.1:" + std::to_string(mixer.port()), "--name", "r", "--json"}));
  auto reg = mixer.receive_tagged(protocol::wire::Tag::kRegister, 5s);
  ASSERT_TRUE(reg) << tool.err();
  const net::Endpoint peer = reg->from;
  mixer.send(protocol::wire::encode_accept(2, 7, 48000, 2), peer);
  auto ping = mixer.receive_tagged(protocol::wire::Tag::kPing, 3s);
  ASSERT_TRUE(ping);
  mixer.send(protocol::wire::encode_pong(7), peer);

  // From now on the PINGs go unanswered.
  auto again = mixer.receive_tagged(protocol::wire::Tag::kRegister, 8s);
  ASSERT_TRUE(again) << "no second REGISTER\n" << tool.err();
  EXPECT_EQ(again->from, peer);
  EXPECT_EQ(protocol::wire::decode_register(protocol::wire::Bytes(again->bytes))->name, "r");
  mixer.send(protocol::wire::encode_accept(2, 8, 48000, 2), peer);
  // Audio for session 7, sent after the new ACCEPT, must not count, so packets stays 1.
  mixer.send(audio(7, 40, {1, 1, 1, 1}), peer);  // the old session's audio is no longer ours
  mixer.send(audio(8, 41, {100, 100, 100, 100}), peer);
  std::optional<std::uint32_t> pinged;
  // PINGs for session 7 may still be queued, so up to five PINGs are read until one names session
  // 8.
  for (int i = 0; i < 5 && pinged != 8u; ++i) {
    auto p = mixer.receive_tagged(protocol::wire::Tag::kPing, 3s);
    ASSERT_TRUE(p);
    pinged = protocol::wire::decode_session_id(protocol::wire::Bytes(p->bytes));
  }
  EXPECT_EQ(pinged, 8u) << "the new session is kept alive";
  mixer.send(protocol::wire::encode_pong(8), peer);

  tool.signal(SIGINT);
  ASSERT_EQ(tool.wait(5s), 0) << tool.err();
  auto bye = mixer.receive_tagged(protocol::wire::Tag::kBye, 2s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(protocol::wire::decode_session_id(protocol::wire::Bytes(bye->bytes)), 8u);
  EXPECT_NE(tool.err().find("registering \"r\" again"), std::string::npos) << tool.err();
  auto r = report_of(tool);
  EXPECT_EQ(r["session"], 8);
  EXPECT_EQ(r["re_registrations"], 1);
  EXPECT_EQ(r["packets"], 1);
  // One PONG went to session 7 and one to session 8.
  EXPECT_EQ(r["pongs"], 2);
}

// In each case the tool must exit 1 with the expected text on stderr, write nothing to stdout,
// create no WAV and send no BYE.
TEST(RelayTool, RegistrationFailuresExitWithOne) {
  struct Case {
    const char* what;
    std::optional<ByteVec> answer;  // nullopt: no answer
    const char* version;
    const char* timeout;  // long where the answer ends the wait, short where it cannot
    const char* message;
  };
  const Case cases[] = {
      {"REJECT for the version", ByteVec{3, 2}, "3", "10", "unsupported protocol version 3"},
      {"REJECT for another reason", ByteVec{3, 9}, "2", "10", "reason 9"},
      {"a sender's REJECT_TX is not an answer", ByteVec{18, 2}, "2", "0.3", "no ACCEPT"},
      {"silence", std::nullopt, "2", "0.3", "no ACCEPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto wav = dir.path() / "never.wav";
    Peer mixer;
    test::Process tool(relay({"--mixer", "127.0.0.1:" + std::to_string(mixer.port()), "--name", "r", "--version",
                              c.version, "--register-timeout", c.timeout, "--wav", wav.string(), "--json"}));
    auto reg = mixer.receive_tagged(protocol::wire::Tag::kRegister, 5s);
    ASSERT_TRUE(reg);
    // Cases with an answer send it to the REGISTER's source; the silent case sends nothing.
    if (c.answer) mixer.send(*c.answer, reg->from);
    // The 15 s wait exceeds the longest register timeout given (10), so a tool that ignores the
    // answer still ends before the wait does.
    ASSERT_EQ(tool.wait(15s), 1);
    EXPECT_NE(tool.err().find(c.message), std::string::npos) << tool.err();
    EXPECT_EQ(tool.out(), "") << "no report without a session";
    EXPECT_FALSE(std::filesystem::exists(wav)) << "no recording without a session";
    EXPECT_FALSE(mixer.receive_tagged(protocol::wire::Tag::kBye, 50ms)) << "nothing to leave";
  }
}

// Each argument list (missing or conflicting modes, bad ports, out-of-range values, bus names
// where they do not fit, an unknown option) must exit 2 with text on stderr.
TEST(RelayTool, CommandLineErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--name", "r"},
      {"--mixer", "127.0.0.1:5005"},
      {"--mixer", "127.0.0.1", "--name", "r"},
      {"--mixer", "127.0.0.1:0", "--name", "r"},
      {"--mixer", "127.0.0.1:70000", "--name", "r"},
      {"--mixer", "127.0.0.1:5005", "--name", "r", "--version", "256"},
      {"--mixer", "127.0.0.1:5005", "--name", "r", "--seconds", "0"},
      {"--mixer", "127.0.0.1:5005", "--name", "r", "--bus", "main"},
      {"--mixer", "127.0.0.1:5005", "--multicast", "239.1.2.3:5006", "--name", "r", "--bus", "main"},
      {"--multicast", "239.1.2.3:5006"},
      {"--multicast", "239.1.2.3:5006", "--bus", "aux"},
      {"--multicast", "group.example:5006", "--bus", "main"},
      {"--multicast", "239.1.2.3:5006", "--bus", "main", "--name", "r"},
      {"--mixer", "127.0.0.1:5005", "--name", "r", "--frobnicate"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto result = test::Process::run(relay(args), 10s);
    EXPECT_EQ(result.status, 2) << shown << "\n" << result.err;
    EXPECT_FALSE(result.err.empty()) << shown;
  }
  // --help exits 0 and its text on stdout mentions --multicast.
  auto help = test::Process::run(relay({"--help"}), 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--multicast"), std::string::npos);
}

// A file that cannot be made stops the tool before it listens; one that cannot be
// written is reported after listening, with the file's name and the reason.
TEST(RelayTool, RecordingFailuresAreReportedWithTheFileAndTheReason) {
  // The first run's WAV path sits in a directory that does not exist. The tool must exit 1 with
  // nothing on stdout and an error naming the path and the system's reason.
  test::TempDir dir;
  const auto nowhere = dir.path() / "missing" / "x.wav";
  auto result = test::Process::run(
      relay({"--multicast", "127.0.0.1:9", "--bus", "main", "--seconds", "0.05", "--json", "--wav", nowhere.string()}),
      10s);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("vantle-relay: creating " + nowhere.string() + ": No such file or directory"),
            std::string::npos)
      << result.err;

  // /dev/full opens but every write fails with "No space left on device", which exercises the
  // write failure after listening.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail the writes";
  std::uint16_t port = 0;
  {
    Peer probe;
    port = probe.port();
  }
  result = test::Process::run(relay({"--multicast", "127.0.0.1:" + std::to_string(port), "--bus", "main",
                                     "--seconds", "0.05", "--json", "--wav", "/dev/full"}),
                              10s);
  EXPECT_EQ(result.status, 1) << result.err;
  const auto r = json::Json::parse(result.out);
  // No --rate is passed, yet the expected message names 48000 Hz. The same text must appear both
  // in the report's wav_error and on stderr.
  const std::string why = "writing the header of /dev/full for 48000 Hz: System error : No space left on device";
  EXPECT_EQ(r["wav_error"], why);
  EXPECT_NE(result.err.find("vantle-relay: recording failed: " + why + "\n"), std::string::npos) << result.err;
}

// Only bus 2 (monitor) must be recorded. Sequences 0xFFFFFFFE, 0xFFFFFFFF, 2, 1, 1 wrap the
// counter: the step to 2 is 3, sequence 0 is lost, 1 is late and then repeated.
TEST(RelayTool, MulticastFollowsOneBusAndCountsItsLosses) {
  test::TempDir dir;
  const auto wav = dir.path() / "monitor.wav";
  Peer sender;
  // A free port for the tool: taken from the system, then let go.
  std::uint16_t port = 0;
  {
    Peer probe;
    port = probe.port();
  }
  test::Process tool(relay({"--multicast", "127.0.0.1:" + std::to_string(port), "--bus", "monitor", "--rate", "32000",
                            "--json", "--wav", wav.string()}));
  // The tool gives no sign in JSON mode that it is listening, so /proc is polled every 5 ms for up
  // to 5 s before anything is sent.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!udp_port_bound(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(udp_port_bound(port)) << tool.err();

  const auto to = net::Endpoint::loopback(port);
  // Across the wrap of the monitor bus's own counter: 0 never arrives, 1 arrives
  // late, and 1 once more.
  const std::vector<ByteVec> heard = {
      multicast(2, 0xFFFFFFFE, {10, 20, 30, 40}),
      multicast(2, 0xFFFFFFFF, {-8192, 0, 0, 0}),
      multicast(2, 2, {1, 1, 1, 1}),
      multicast(2, 1, {2, 2, 2, 2}),
      multicast(2, 1, {3, 3, 3, 3}),
  };
  // These datagrams are ignored: other buses, an unknown bus, three samples in a two-channel
  // block, and a unicast AUDIO.
  const std::vector<ByteVec> passed_over = {
      multicast(1, 0, {32767, 32767, 32767, 32767}),  // main
      multicast(3, 5, {32767, 32767, 32767, 32767}),  // cue
      multicast(2, 3, {32767, 32767, 32767}),         // half a frame
      multicast(4, 3, {32767, 32767, 32767, 32767}),  // no such bus
      audio(1, 3, {32767, 32767, 32767, 32767}),      // unicast AUDIO
  };
  // heard and passed_over both have five entries, so each step sends one of each.
  for (std::size_t i = 0; i < heard.size(); ++i) {
    sender.send(heard[i], to);
    sender.send(passed_over[i], to);
  }
  // The 50 ms pause gives the tool time to read the queued datagrams before SIGTERM stops it.
  std::this_thread::sleep_for(50ms);
  tool.signal(SIGTERM);
  ASSERT_EQ(tool.wait(5s), 0) << tool.err();

  auto r = report_of(tool);
  EXPECT_EQ(r["mode"], "multicast");
  EXPECT_EQ(r["bus"], "monitor");
  EXPECT_TRUE(r["session"].is_null());
  EXPECT_EQ(r["sample_rate"], 32000);
  EXPECT_EQ(r["frames_per_packet"], 2);
  EXPECT_EQ(r["packets"], heard.size());
  EXPECT_EQ(r["bytes"], heard.size() * protocol::wire::multicast_packet_size(2));
  EXPECT_EQ(r["first_sequence"], 0xFFFFFFFEu);
  EXPECT_EQ(r["last_sequence"], 2);
  EXPECT_EQ(r["lost"], 1);
  EXPECT_EQ(r["sequence_steps_over_one"], 1);
  EXPECT_EQ(r["largest_sequence_step"], 3);
  EXPECT_EQ(r["out_of_order"], 1);
  EXPECT_EQ(r["duplicates"], 1);
  // The largest magnitude is 8192, a quarter of full scale (32768).
  EXPECT_EQ(r["peak"], 0.25);
  EXPECT_EQ(r["ignored"], passed_over.size());

  // As in the unicast test, the WAV must hold every heard payload in arrival order, including the
  // late and repeated blocks.
  ByteVec data;
  for (const auto& p : heard) {
    const ByteVec samples = payload_of(p, protocol::wire::kMulticastHeader);
    data.insert(data.end(), samples.begin(), samples.end());
  }
  expect_wav(wav, 32000, data);
}

}  // namespace
}  // namespace vantle::broadcast
