// The vantle-send tool against a scripted mixer: a test socket answers the
// registration, receives the AUDIO_TX stream and the BYE, and compares what arrived
// with the signal asked for and with the tool's own JSON report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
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
using Clock = std::chrono::steady_clock;
using ByteVec = std::vector<std::uint8_t>;

// One datagram as the test socket took it in: the bytes, trimmed to the length received; the
// sender's endpoint, which is where replies go; and the steady-clock time it was read. The pacing
// and jitter tests measure against that time.
struct Datagram {
  ByteVec bytes;
  net::Endpoint from;
  Clock::time_point at;
};

// An AUDIO_TX datagram as decoded by collect. The header fields come from the decoder, the payload
// is widened into signed 16-bit samples in interleaved frame order, and the arrival time comes
// from the Datagram.
struct AudioPacket {
  std::uint32_t session = 0;
  std::uint32_t sequence = 0;
  std::uint8_t channels = 0;
  std::size_t size = 0;  // the whole datagram
  std::vector<std::int16_t> samples;
  Clock::time_point at;
};

// What the mixer saw after the registration: the audio, and the BYE if one came.
struct Stream {
  // Audio packets in arrival order, repeats included, so that observe can still see duplicates and
  // reordering.
  std::vector<AudioPacket> audio;
  // Set only when a BYE datagram arrived, to whatever decode_session_id returned for it.
  std::optional<std::uint32_t> bye;
  // Arrival time of the BYE. It stays default-constructed when bye is empty, so read it only after
  // checking bye.
  Clock::time_point bye_at;
  // Datagrams that were neither a decodable AUDIO_TX nor a BYE. They are counted rather than
  // failed, and the tone test expects zero.
  std::size_t other = 0;

  // Sequence numbers in arrival order with repeats kept, so tests can compare this vector directly
  // with an exact expected order.
  std::vector<std::uint32_t> sequences() const {
    std::vector<std::uint32_t> s;
    for (const auto& p : audio) s.push_back(p.sequence);
    return s;
  }
};

// The mixer's side of the conversation, on a free loopback port.
class FakeMixer {
 public:
  // Binding to port 0 lets the system pick a free port, so every FakeMixer gets its own, and
  // address() hands that port to the tool as --mixer.
  FakeMixer() : socket_(net::UdpSocket::create()) {
    socket_.bind(net::Endpoint::loopback(0));
    socket_.set_receive_timeout(20);
    // The requested buffer sizes, 4 MiB and 64 KiB, leave room for bursts, such as about 100
    // packets at five times real time, that arrive faster than collect reads them.
    socket_.request_buffers(4 << 20, 64 << 10);
  }

  // Always loopback IPv4 with the bound port, in the host:port form that --mixer takes.
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

  // Retries until a datagram arrives or `within` has passed. Each socket receive waits at most the
  // socket's own timeout, so the deadline can be overshot by up to one such wait.
  std::optional<Datagram> receive(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    // A do-while, so even a zero `within` makes one receive attempt.
    do {
      Datagram d;
      // 65536 bytes holds any UDP datagram, so nothing is truncated; the vector is shrunk to the
      // real length afterwards.
      d.bytes.resize(65536);
      std::size_t length = 0;
      Status error;
      // Any other result, a timeout or an error, just loops until the deadline, and the error is
      // not reported.
      if (socket_.receive(d.bytes, length, d.from, error) == net::UdpSocket::Received::kDatagram) {
        d.at = Clock::now();
        d.bytes.resize(length);
        return d;
      }
    } while (Clock::now() < until);
    // nullopt means nothing arrived in time; callers treat it as silence.
    return std::nullopt;
  }

  // Records a test failure unless send_to reports no error (nullopt).
  void send(std::span<const std::uint8_t> bytes, const net::Endpoint& to) { ASSERT_EQ(socket_.send_to(bytes, to), std::nullopt); }

  // The REGISTER_TX, decoded, with the address to answer.
  std::optional<std::pair<protocol::wire::RegisterTx, net::Endpoint>> registration(std::chrono::milliseconds within = 5s) {
    // Only the first datagram within the window is considered. If that one is not a REGISTER_TX,
    // the result is nullopt rather than a wait for another.
    auto d = receive(within);
    if (!d) return std::nullopt;
    auto reg = protocol::wire::decode_register_tx(protocol::wire::Bytes(d->bytes));
    // Besides decoding, the first byte must be the REGISTER_TX tag, so a datagram of another kind
    // that happens to decode is not taken for a registration.
    if (!reg || d->bytes[0] != static_cast<std::uint8_t>(protocol::wire::Tag::kRegisterTx)) return std::nullopt;
    // The sender's endpoint is returned as well, because the ACCEPT_TX must go back to the tool's
    // own port.
    return std::pair{*reg, d->from};
  }

  // Everything until the BYE (or until nothing has come for `quiet`). A packet
  // handler may stop the sender part-way.
  template <class OnAudio>
  Stream collect(std::chrono::milliseconds quiet, OnAudio&& on_audio) {
    // Each receive gets the full `quiet` window afresh. Collection therefore ends at the BYE or
    // after `quiet` with no datagram at all, not after a fixed total time.
    Stream s;
    while (auto d = receive(quiet)) {
      if (auto a = protocol::wire::decode_audio_tx(protocol::wire::Bytes(d->bytes));
          a && d->bytes[0] == static_cast<std::uint8_t>(protocol::wire::Tag::kAudioTx)) {
        // size covers the whole datagram, header included, so tests can check it against the
        // datagram limit.
        AudioPacket p{a->session, a->sequence, a->channels, d->bytes.size(), {}, d->at};
        // Two bytes per 16-bit sample. A packet that claims zero channels yields no samples,
        // whatever its payload holds.
        const std::size_t count = a->channels == 0 ? 0 : a->payload.size() / 2;
        for (std::size_t i = 0; i < count; ++i) p.samples.push_back(protocol::wire::sample_at(a->payload, i));
        s.audio.push_back(std::move(p));
        // Called after the packet is appended, so the handler sees the stream so far. Collection
        // keeps going afterwards, so packets still in flight and the BYE are captured after a
        // stop.
        on_audio(s);
      } else if (!d->bytes.empty() && d->bytes[0] == static_cast<std::uint8_t>(protocol::wire::Tag::kBye)) {
        // A BYE ends collection at once; anything sent after it stays on the socket.
        s.bye = protocol::wire::decode_session_id(protocol::wire::Bytes(d->bytes));
        s.bye_at = d->at;
        break;
      } else {
        ++s.other;
      }
    }
    return s;
  }
  // With no handler: 3 s without any datagram is the fallback end when no BYE comes.
  Stream collect(std::chrono::milliseconds quiet = 3s) {
    return collect(quiet, [](const Stream&) {});
  }

 private:
  net::UdpSocket socket_;
};

// encode_accept_tx yields a fixed-size array. Copying it into a ByteVec lets it sit in a Case next
// to hand-written answers.
template <std::size_t N>
ByteVec bytes_of(const std::array<std::uint8_t, N>& packet) {
  return ByteVec(packet.begin(), packet.end());
}

// Puts the vantle-send binary in front of the arguments to form the argv of a test process.
test::ProcessOptions sender(std::vector<std::string> args) {
  args.insert(args.begin(), vantle::test::send_binary());
  return test::ProcessOptions{std::move(args), {}, {}};
}

// The --json report must be exactly one line on stdout. When there is no output, an empty object
// is parsed instead, so the failure shows up as the line count.
json::Json report_of(const test::Process& tool) {
  const auto lines = test::lines_of(tool.out());
  EXPECT_EQ(lines.size(), 1u) << tool.out();
  return json::Json::parse(lines.empty() ? std::string("{}") : lines.front());
}

// Typed read of one field, used where the value takes part in arithmetic or in EXPECT_NEAR rather
// than a JSON comparison.
template <class T>
T member(const json::Json& report, const char* name) {
  return report.at(name).get<T>();
}

// The figures a receiver can work out from what arrived, for comparison with the
// sender's own report.
struct Observed {
  // distinct counts sequence numbers seen at least once. repeated counts arrivals of a number
  // already seen. late counts first arrivals below the highest number seen before them.
  std::uint64_t distinct = 0, repeated = 0, late = 0;
};

// Example: arrivals 1, 0, 0, 2 give distinct 3 (0, 1 and 2), repeated 1 (the second 0) and late 1
// (the first 0, which came after 1).
Observed observe(const std::vector<std::uint32_t>& arrivals) {
  Observed o;
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> highest;
  for (auto s : arrivals) {
    // A repeat counts once per extra copy and touches neither `late` nor the highest number.
    if (!seen.insert(s).second) {
      ++o.repeated;
      continue;
    }
    if (highest && s < *highest) ++o.late;
    // value_or(s) seeds the highest with the first arrival, so that arrival can never count as
    // late.
    highest = std::max(highest.value_or(s), s);
  }
  o.distinct = seen.size();
  return o;
}

// Ties the tool's counters to what arrived. packets_sent counts every datagram, duplicates
// included. dropped is the sequence numbers never seen. duplicated and reordered must equal what
// observe finds.
void expect_report_matches(const json::Json& r, const Stream& s) {
  const auto o = observe(s.sequences());
  const auto sequences = member<std::uint64_t>(r, "sequences");
  EXPECT_EQ(member<std::uint64_t>(r, "packets_sent"), s.audio.size());
  // Example: 100 sequences of which 80 distinct numbers arrived give dropped 20; a number that
  // arrived twice still counts once here.
  EXPECT_EQ(member<std::uint64_t>(r, "dropped"), sequences - o.distinct);
  EXPECT_EQ(member<std::uint64_t>(r, "duplicated"), o.repeated);
  EXPECT_EQ(member<std::uint64_t>(r, "reordered"), o.late);
  // Every number that arrived must be below the reported count, that is, sequence numbers run from
  // 0 to sequences - 1.
  for (auto seq : s.sequences()) EXPECT_LT(seq, sequences);
}

// --- WAV files written by the tests ------------------------------------------------

void put_u16(ByteVec& b, std::uint16_t v) {
  // Little-endian, low byte first, as RIFF stores its integers.
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(ByteVec& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies exactly four characters, so the tag needs all four, such as the trailing space of "fmt ".
void put_tag(ByteVec& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// Describes a hand-built WAV file. The defaults give 16-bit mono at 8000 Hz with format code 1,
// and the other fields bend the layout for the failure tests.
struct WavLayout {
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::vector<std::int16_t> samples;
  // The format code written into fmt, or into the extensible tail when extensible is set.
  std::uint16_t format = 1;
  // Affects only the header fields; the data chunk is always written as 16-bit samples, whatever
  // this says.
  std::uint16_t bits = 16;
  bool extensible = false;
  bool odd_chunk_first = false;  // an odd-sized chunk (with its pad byte) before "fmt "
  // Writes the data chunk ahead of fmt.
  bool data_first = false;
  // The four-character file tag, which the failure tests replace.
  const char* riff = "RIFF";
  std::optional<std::size_t> cut_to;  // the file ends after this many bytes
};

// A default layout with the given channel count, interleaved samples and rate.
WavLayout wav(std::uint16_t channels, std::vector<std::int16_t> samples, std::uint32_t rate = 8000) {
  WavLayout w;
  w.channels = channels;
  w.samples = std::move(samples);
  w.rate = rate;
  return w;
}

// Takes the layout by value and applies the lambda to that copy, so a Case can be built in a
// single expression.
template <class Change>
WavLayout changed(WavLayout w, Change change) {
  change(w);
  return w;
}

ByteVec wav_bytes(const WavLayout& w) {
  ByteVec fmt;
  // When extensible is set, the main code is 0xFFFE and the real format code moves into the tail
  // below.
  put_u16(fmt, w.extensible ? 0xFFFE : w.format);
  put_u16(fmt, w.channels);
  put_u32(fmt, w.rate);
  // Byte rate and block align follow from the header fields. Example: 8000 Hz mono 16-bit gives
  // 16000 bytes per second and 2 bytes per frame; with bits set to 8 they become 8000 and 1, while
  // the data stays 16-bit.
  put_u32(fmt, w.rate * w.channels * (w.bits / 8));
  put_u16(fmt, static_cast<std::uint16_t>(w.channels * (w.bits / 8)));
  put_u16(fmt, w.bits);
  // The extensible tail is a size of 22, the valid bits, a zero channel mask, the format code and
  // the 14 bytes of guid_rest. That is 24 bytes after the basic 16, 40 in all.
  if (w.extensible) {
    put_u16(fmt, 22);
    put_u16(fmt, w.bits);
    put_u32(fmt, 0);  // channel mask
    put_u16(fmt, w.format);
    const std::uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), std::begin(guid_rest), std::end(guid_rest));
  }
  ByteVec data;
  // The cast to uint16_t keeps the two's-complement bits, so -32768 goes out as 0x8000.
  for (auto s : w.samples) put_u16(data, static_cast<std::uint16_t>(s));

  ByteVec chunks;
  // Each chunk is its tag, its little-endian body length, the body, and a pad byte when the length
  // is odd. The pad is not counted in the length.
  auto chunk = [&](const char* tag, const ByteVec& body) {
    put_tag(chunks, tag);
    put_u32(chunks, static_cast<std::uint32_t>(body.size()));
    chunks.insert(chunks.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) chunks.push_back(0);
  };
  // A five-byte LIST body, so a reader must skip the pad byte to find fmt.
  if (w.odd_chunk_first) chunk("LIST", ByteVec{'I', 'N', 'F', 'O', 'x'});
  if (w.data_first) chunk("data", data);
  chunk("fmt ", fmt);
  if (!w.data_first) chunk("data", data);

  ByteVec file;
  put_tag(file, w.riff);
  // The RIFF size counts "WAVE" and all chunks, but not its own tag and size field. Example:
  // wav(1, test_samples(20)) has a 24-byte fmt chunk and a 48-byte data chunk, headers included.
  // That is 72 bytes of chunks, a size of 76 and an 84-byte file.
  put_u32(file, static_cast<std::uint32_t>(4 + chunks.size()));
  put_tag(file, "WAVE");
  file.insert(file.end(), chunks.begin(), chunks.end());
  // The cut comes after the sizes are written, so the header still promises the full length.
  if (w.cut_to) file.resize(*w.cut_to);
  return file;
}

// Returns the path so a call can initialise a variable in one line.
std::filesystem::path write_file(const std::filesystem::path& path, const ByteVec& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Samples over the whole 16-bit range, both extremes included, different on every
// channel and frame.
std::vector<std::int16_t> test_samples(std::size_t count) {
  // A linear congruential generator with a fixed starting state, so every run produces the same
  // values.
  std::vector<std::int16_t> s(count);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top 16 bits of the state, read as signed, span the whole int16 range.
    s[i] = static_cast<std::int16_t>(x >> 16);
  }
  // With two or more channels, frame 0 carries -32768 on channel 0 and 32767 on channel 1; in mono
  // they are frames 0 and 1.
  if (count > 1) {
    s[0] = -32768;
    s[1] = 32767;
  }
  return s;
}

// A WAV file written through libsndfile: `samples` interleaved, as ints (full scale
// at the int32 range, libsndfile keeps the top bits for narrower formats) or doubles
// (full scale at ±1.0).
template <class Sample>
std::filesystem::path write_sndfile(const std::filesystem::path& path, int format, std::uint32_t rate,
                                    unsigned channels, const std::vector<Sample>& samples) {
  // A zero-initialised SF_INFO; for writing, libsndfile takes samplerate, channels and format from
  // it.
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  // On failure the failure is recorded and the path is still returned, so the caller carries on.
  if (file == nullptr) return path;
  // Whole frames only; a trailing partial frame in `samples` is not written.
  const auto frames = static_cast<sf_count_t>(samples.size() / channels);
  sf_count_t written = 0;
  // Chosen at compile time by element type. Doubles go through the double writer with full scale
  // at ±1.0; anything else goes through the int writer.
  if constexpr (std::is_same_v<Sample, double>) {
    written = sf_writef_double(file, samples.data(), frames);
  } else {
    written = sf_writef_int(file, samples.data(), frames);
  }
  EXPECT_EQ(written, frames) << sf_strerror(file);
  EXPECT_EQ(sf_close(file), 0);
  return path;
}

// Runs vantle-send with `file` against a mixer at `rate` and returns the samples that
// arrived, in order.
std::vector<std::int16_t> samples_sent(const std::filesystem::path& file, std::uint32_t rate, unsigned channels) {
  // A fresh mixer per call, so each file gets its own registration and session.
  FakeMixer mixer;
  test::Process tool(sender({"--mixer", mixer.address(), "--name", "w", "--channels", std::to_string(channels), "--wav",
                             file.string(), "--frames", "100", "--json"}));
  auto reg = mixer.registration();
  EXPECT_TRUE(reg) << tool.err();
  if (!reg) return {};
  // The ACCEPT_TX carries the rate and channel count given here, so the file is never refused for
  // its rate. Frames per packet come from --frames 100.
  mixer.send(protocol::wire::encode_accept_tx(2, 0x80000007, rate, static_cast<std::uint8_t>(channels), 256, 0),
             reg->second);
  // The tool is expected to send its BYE when the file ends, and that ends collection.
  auto stream = mixer.collect();
  EXPECT_EQ(tool.wait(5s), 0) << tool.err();
  EXPECT_TRUE(stream.bye);
  std::vector<std::int16_t> got;
  // Packets are joined in arrival order.
  for (const auto& p : stream.audio) got.insert(got.end(), p.samples.begin(), p.samples.end());
  return got;
}

// --- the tests -----------------------------------------------------------------------

TEST(SendTool, StreamsAToneUntilStoppedAndLeaves) {
  // Three channels at 48000 Hz. A 1000 Hz tone then has 48 frames per cycle, so each 64-frame
  // packet holds one and a third cycles.
  constexpr double kHz = 1000, kLevel = 0.25, kRate = 48000;
  constexpr unsigned kChannels = 3, kFrames = 64;
  constexpr std::uint32_t kSession = 0x80000005;
  FakeMixer mixer;
  test::Process tool(sender({"--mixer", mixer.address(), "--name", "studio b", "--channels", "3", "--tone", "1000",
                             "--level", "0.25", "--frames", "64", "--json"}));
  auto reg = mixer.registration();
  ASSERT_TRUE(reg) << tool.err();
  EXPECT_EQ(reg->first.version, 2);
  EXPECT_EQ(reg->first.channels, kChannels);
  EXPECT_EQ(reg->first.name, "studio b");
  // Start slot 7 and 256 mixer frames are arbitrary values that the report must echo back.
  mixer.send(protocol::wire::encode_accept_tx(2, kSession, 48000, kChannels, 256, 7), reg->second);

  bool stopped = false;
  // SIGINT goes out once 20 packets have arrived, and only once, guarded by `stopped`.
  auto stream = mixer.collect(3s, [&](const Stream& s) {
    if (!stopped && s.audio.size() >= 20) {
      tool.signal(SIGINT);
      stopped = true;
    }
  });
  // Fails if fewer than 20 packets came before 3 s of quiet.
  ASSERT_TRUE(stopped) << tool.err();
  ASSERT_EQ(tool.wait(5s), 0) << tool.err();
  // After SIGINT the tool exits 0 and still sends a BYE carrying the accepted session.
  ASSERT_EQ(stream.bye, kSession) << "BYE for the session after SIGINT";
  EXPECT_EQ(stream.other, 0u);

  std::uint64_t frame = 0;
  double peak = 0;
  for (std::size_t i = 0; i < stream.audio.size(); ++i) {
    const auto& p = stream.audio[i];
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(p.session, kSession);
    // With no mistreatment asked for, sequence numbers start at 0 and rise by one with no gaps or
    // swaps.
    EXPECT_EQ(p.sequence, i);
    EXPECT_EQ(p.channels, kChannels);
    // 10 bytes beyond the samples, plus 2 bytes per sample: 10 + 2 × 3 × 64 = 394.
    EXPECT_EQ(p.size, 10 + 2 * kChannels * kFrames);
    ASSERT_EQ(p.samples.size(), kChannels * kFrames);
    for (unsigned f = 0; f < kFrames; ++f, ++frame) {
      // The phase counts frames from 0 across packets, so the tone carries on without a jump at
      // packet boundaries.
      const double expected = kLevel * std::sin(2 * std::numbers::pi * kHz * static_cast<double>(frame) / kRate);
      for (unsigned c = 0; c < kChannels; ++c) {
        const double got = protocol::wire::decode_sample(p.samples[f * kChannels + c]);
        // Two 16-bit steps of tolerance, and every channel of a frame must carry the same tone
        // value.
        ASSERT_NEAR(got, expected, 2.0 / 32768) << "frame " << frame << " channel " << c;
        peak = std::max(peak, std::fabs(got));
      }
    }
  }
  // At 48 frames per cycle, frame 12 lands exactly on a quarter cycle, where sin is 1, so the peak
  // must reach 0.25 to within 0.01.
  EXPECT_NEAR(peak, kLevel, 0.01);

  const auto r = report_of(tool);
  EXPECT_EQ(r["name"], "studio b");
  EXPECT_EQ(r["session"], kSession);
  EXPECT_EQ(r["session_hex"], "0x80000005");
  EXPECT_EQ(r["sample_rate"], 48000);
  EXPECT_EQ(r["mixer_frames"], 256);
  EXPECT_EQ(r["start_slot"], 7);
  EXPECT_EQ(r["channels"], kChannels);
  EXPECT_EQ(r["frames_per_packet"], kFrames);
  EXPECT_EQ(r["signal"], "tone");
  EXPECT_EQ(r["ended_by"], "signal");
  EXPECT_EQ(r["sequences"], stream.audio.size());
  // frames is the total over all packets, that is, packets × 64 here.
  EXPECT_EQ(r["frames"], frame);
  expect_report_matches(r, stream);
}

TEST(SendTool, PacesPacketsOnAnAbsoluteSchedule) {
  // period_s is the wall-clock spacing between packets that the case expects.
  struct Case {
    const char* rate_scale;
    const char* seconds;
    double period_s;  // expected time between packets
  };
  // 480 frames at 48000 Hz: 100 packets a second in real time.
  const Case cases[] = {{"1", "1", 0.01}, {"4", "0.25", 0.0025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("rate scale ") + c.rate_scale);
    const double seconds = std::stod(c.seconds);
    FakeMixer mixer;
    test::Process tool(sender({"--mixer", mixer.address(), "--name", "s", "--channels", "1", "--tone", "440",
                               "--frames", "480", "--seconds", c.seconds, "--rate-scale", c.rate_scale, "--json"}));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    // Time zero for the schedule is taken just before the ACCEPT_TX is sent, since streaming can
    // only begin once the tool has it.
    const auto accepted = Clock::now();
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000000, 48000, 1, 256, 0), reg->second);
    auto stream = mixer.collect();
    ASSERT_EQ(tool.wait(5s), 0) << tool.err();
    ASSERT_TRUE(stream.bye);
    ASSERT_FALSE(stream.audio.empty());

    const auto count = stream.audio.size();
    // 1 s / 0.01 s = 100 packets, and 0.25 s / 0.0025 s = 100 at four times real time; one packet
    // either way is allowed.
    EXPECT_NEAR(static_cast<double>(count), seconds / c.period_s, 1.0);
    auto since_accept = [&](Clock::time_point t) { return std::chrono::duration<double>(t - accepted).count(); };
    // Neither a burst nor a stream falling behind: every packet near its own time.
    for (std::size_t i = 0; i < count; i += 10) {
      // Every tenth packet must lie near i × period from the accept. The margin 0.1 × seconds +
      // 0.02 is 0.12 s for the 1 s case and 0.045 s for the 0.25 s case, so a burst sent all at
      // once or steady drift both fail.
      EXPECT_NEAR(since_accept(stream.audio[i].at), static_cast<double>(i) * c.period_s, 0.1 * seconds + 0.02)
          << "packet " << i;
    }
    // The BYE comes no earlier than the requested run time and less than 0.3 s after it.
    EXPECT_GE(since_accept(stream.bye_at), seconds) << "BYE once the time is up";
    EXPECT_LT(since_accept(stream.bye_at), seconds + 0.3);

    const auto r = report_of(tool);
    EXPECT_EQ(r["ended_by"], "seconds");
    EXPECT_NEAR(member<double>(r, "duration_s"), seconds, 0.1);
    // Audio time is wall time times the rate scale: 1 × 1 and 0.25 × 4 both give 1 s.
    EXPECT_NEAR(member<double>(r, "audio_s"), seconds * std::stod(c.rate_scale), 0.02);
    EXPECT_EQ(r["packets_sent"], count);
  }
}

// What a receiver sees of a sender's clock and of the network's delays: the frames
// per second it gets, and how far each packet arrives behind its place in an evenly
// paced stream. Generous margins: the machine running the tests may be busy.
TEST(SendTool, ClockErrorAndJitterShowAtTheReceiver) {
  struct Case {
    std::vector<std::string> options;
    double frames_per_s;
    double jitter_ms;
  };
  // Frames per second is 48000 × (1 + ppm / 10^6) × rate scale. +50000 ppm gives 50400, -50000
  // gives 45600, and -50000 with a scale of 2 gives 91200. Jitter leaves the rate alone.
  const Case cases[] = {
      {{}, 48000, 0},
      {{"--clock-ppm", "50000"}, 50400, 0},
      {{"--clock-ppm", "-50000"}, 45600, 0},
      {{"--clock-ppm", "-50000", "--rate-scale", "2"}, 91200, 0},
      {{"--jitter-ms", "30"}, 48000, 30},
      {{"--jitter-ms", "30", "--clock-ppm", "50000"}, 50400, 30},
  };
  // 480 frames at 48000 Hz is one packet every 10 ms in the plain case, so about 200 packets in 2
  // s.
  constexpr double kFrames = 480, kSeconds = 2, kSlackMs = 60;  // a busy machine holds a packet back for tens of ms
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& o : c.options) shown += o + " ";
    SCOPED_TRACE(shown);
    FakeMixer mixer;
    std::vector<std::string> args = {"--mixer", mixer.address(), "--name", "s", "--channels", "1", "--tone", "1000",
                                     "--frames", "480", "--seconds", "2", "--seed", "5", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::Process tool(sender(args));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    mixer.send(protocol::wire::encode_accept_tx(2, 0x8000000a, 48000, 1, 256, 0), reg->second);
    auto stream = mixer.collect();
    ASSERT_EQ(tool.wait(5s), 0) << tool.err();
    const auto& audio = stream.audio;
    ASSERT_GT(audio.size(), 100u);
    // Jitter may delay packets but never reorder or lose them: each number arrives once, in order.
    for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(audio[i].sequence, i) << "every packet, in order";

    // Frames per second from a straight line through the arrival times.
    auto t = [&](std::size_t i) { return std::chrono::duration<double>(audio[i].at - audio[0].at).count(); };
    const double n = static_cast<double>(audio.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const double x = static_cast<double>(i);
      sx += x, sy += t(i), sxx += x * x, sxy += x * t(i);
    }
    // Least-squares slope of arrival time against packet index, (nΣxy − ΣxΣy) / (nΣx² − (Σx)²). It
    // gives the mean seconds per packet and is little moved by a single late packet. Example: 480
    // frames / 0.01 s = 48000 frames per second.
    const double period_s = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // 1.5% tolerance, which is 720 frames per second in the plain case, well under the 5% clock
    // errors tested.
    EXPECT_NEAR(kFrames / period_s, c.frames_per_s, 0.015 * c.frames_per_s);

    // Against the stream the clock should give, each packet's delay: within the
    // jitter asked for, and spread over most of it.
    const double expected_period_s = kFrames / c.frames_per_s;
    double earliest = 1e9, latest = -1e9;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      // Offset of packet i from where an evenly paced stream at the expected rate, starting at
      // packet 0's arrival, would put it. Only the spread between the earliest and latest offsets
      // is used, so packet 0's own delay cancels out.
      const double offset_ms = 1e3 * (t(i) - static_cast<double>(i) * expected_period_s);
      earliest = std::min(earliest, offset_ms);
      latest = std::max(latest, offset_ms);
    }
    // Plain runs must stay within the 60 ms slack; with 30 ms of jitter the spread may reach 90
    // ms.
    EXPECT_LT(latest - earliest, c.jitter_ms + kSlackMs);
    if (c.jitter_ms > 0) {
      // The jitter must also show: a spread of more than half of it, here 15 ms.
      EXPECT_GT(latest - earliest, c.jitter_ms / 2);
    }

    const auto r = report_of(tool);
    // The report echoes the jitter asked for, and the largest delay it applied stays within that
    // value.
    EXPECT_EQ(member<double>(r, "jitter_ms"), c.jitter_ms);
    EXPECT_LE(member<double>(r, "max_jitter_ms"), c.jitter_ms);
    if (c.jitter_ms > 0) {
      EXPECT_GT(member<double>(r, "max_jitter_ms"), c.jitter_ms / 2);
    }
    // Audio time grows with the clock error: 2 × 50400 / 48000 = 2.1 s, and 2 × 91200 / 48000 =
    // 3.8 s.
    EXPECT_NEAR(member<double>(r, "audio_s"), kSeconds * c.frames_per_s / 48000, 0.02);
  }
}

TEST(SendTool, MistreatsPacketsExactlyAsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    // The arrival order for `n` sequence numbers, where it is fixed.
    std::vector<std::uint32_t> (*order)(std::uint32_t n);
  };
  // Probabilities of 1 fix the outcome, so `order` builds the exact arrival order for the reported
  // number of sequences. The 20% mixture has no fixed order and only needs some of each kind.
  const Case cases[] = {
      {"all dropped", {"--drop", "1"}, [](std::uint32_t) { return std::vector<std::uint32_t>{}; }},
      {"all duplicated",
       {"--duplicate", "1"},
       [](std::uint32_t n) {
         std::vector<std::uint32_t> v;
         // Each number twice in a row: n = 3 gives 0 0 1 1 2 2.
         for (std::uint32_t s = 0; s < n; ++s) v.insert(v.end(), {s, s});
         return v;
       }},
      {"all reordered",
       {"--reorder", "1"},
       [](std::uint32_t n) {
         // Pairs swap; an odd last one has nothing to overtake it.
         std::vector<std::uint32_t> v;
         // Neighbours swapped: n = 5 gives 1 0 3 2 4.
         for (std::uint32_t s = 0; s + 1 < n; s += 2) v.insert(v.end(), {s + 1, s});
         if (n % 2 == 1) v.push_back(n - 1);
         return v;
       }},
      {"all reordered, with delays that keep the order otherwise",
       {"--reorder", "1", "--jitter-ms", "30"},
       [](std::uint32_t n) {
         std::vector<std::uint32_t> v;
         // The same order as the plain reorder case, so the added delays may not change which
         // packet overtakes which.
         for (std::uint32_t s = 0; s + 1 < n; s += 2) v.insert(v.end(), {s + 1, s});
         if (n % 2 == 1) v.push_back(n - 1);
         return v;
       }},
      {"a mixture", {"--drop", "0.2", "--duplicate", "0.2", "--reorder", "0.2"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMixer mixer;
    // The ACCEPT_TX sets 8000 Hz. At five times real time for 0.1 s that is 0.5 s of audio: 4000
    // frames, or about 100 packets of 40.
    std::vector<std::string> args = {"--mixer",   mixer.address(), "--name",   "s",  "--channels",   "2",
                                     "--tone",    "100",           "--frames", "40", "--rate-scale", "5",
                                     "--seconds", "0.1",           "--seed",   "11", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::Process tool(sender(args));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000001, 8000, 2, 256, 0), reg->second);
    auto stream = mixer.collect();
    ASSERT_EQ(tool.wait(5s), 0) << tool.err();
    // The BYE carries the accepted session even in the case where every audio packet was dropped.
    EXPECT_EQ(stream.bye, 0x80000001u);

    const auto r = report_of(tool);
    const auto sequences = member<std::uint32_t>(r, "sequences");
    // A lower bound of 90, below the nominal 100.
    EXPECT_GE(sequences, 90u);
    EXPECT_EQ(r["seed"], 11);
    expect_report_matches(r, stream);
    // With --drop 1 the expected order is empty, and expect_report_matches does the rest: dropped
    // must then equal sequences.
    if (c.order) {
      EXPECT_EQ(stream.sequences(), c.order(sequences));
    } else {
      // For seed 11, each of the three counters must be above zero.
      for (const char* kind : {"dropped", "duplicated", "reordered"}) {
        EXPECT_GT(member<std::uint64_t>(r, kind), 0u) << kind << " at 20% of about 100 packets";
      }
    }
  }
}

TEST(SendTool, SeedMakesTheMistreatmentRepeatable) {
  // One run with the extra options given. It returns an empty Stream when no registration came, so
  // the comparisons below fail instead of the run stopping.
  auto run = [](std::vector<std::string> options) {
    FakeMixer mixer;
    std::vector<std::string> args = {"--mixer",   mixer.address(), "--name",   "s",  "--channels",   "1",
                                     "--tone",    "100",           "--frames", "40", "--rate-scale", "5",
                                     "--seconds", "0.1",           "--json"};
    args.insert(args.end(), options.begin(), options.end());
    test::Process tool(sender(args));
    auto reg = mixer.registration();
    EXPECT_TRUE(reg) << tool.err();
    if (!reg) return Stream{};
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000002, 8000, 1, 256, 0), reg->second);
    auto stream = mixer.collect();
    EXPECT_EQ(tool.wait(5s), 0) << tool.err();
    return stream;
  };
  // Numbers 0 to 89 that never arrived; 90 is the least count of sequences the mixture test
  // accepts.
  auto missing = [](const Stream& s) {
    const auto arrived = s.sequences();
    const std::set<std::uint32_t> seen(arrived.begin(), arrived.end());
    std::vector<std::uint32_t> m;
    for (std::uint32_t i = 0; i < 90; ++i) {
      if (seen.count(i) == 0) m.push_back(i);
    }
    return m;
  };
  const std::vector<std::string> mixture = {"--drop", "0.3", "--duplicate", "0.3", "--reorder", "0.3"};
  // Appends --seed and keeps the other options as given.
  auto with_seed = [&](const char* seed, std::vector<std::string> options) {
    options.insert(options.end(), {"--seed", seed});
    return run(options);
  };

  const auto first = with_seed("42", mixture);
  const auto again = with_seed("42", mixture);
  const auto other = with_seed("43", mixture);
  const auto drops_only = with_seed("42", {"--drop", "0.3"});
  const auto drops_delayed = with_seed("42", {"--drop", "0.3", "--jitter-ms", "20"});
  ASSERT_FALSE(first.audio.empty());
  // The same seed and options must give the same arrival order, duplicates and swaps included.
  EXPECT_EQ(first.sequences(), again.sequences());
  // A different seed must change that order.
  EXPECT_NE(first.sequences(), other.sequences());
  // The packets dropped under seed 42 must not depend on whether duplication and reordering are
  // also enabled.
  EXPECT_EQ(missing(first), missing(drops_only)) << "the same packets dropped with or without the other mistreatments";
  EXPECT_EQ(missing(drops_delayed), missing(drops_only)) << "the same packets dropped with or without the delays";
}

TEST(SendTool, RegistrationFailuresExitWithOne) {
  struct Case {
    const char* what;
    std::optional<ByteVec> answer;  // nullopt: no answer
    std::vector<std::string> options;
    const char* message;
    bool bye;  // an accepted session that cannot be used is handed back
  };
  // Each case answers the registration with the given bytes, or not at all. It then expects exit
  // 1, the message on stderr, no report, and a BYE only where a session was accepted but cannot be
  // used, as with 0 Hz.
  const Case cases[] = {
      {"unsupported version", ByteVec{18, 2}, {"--version", "9"}, "unsupported protocol version", false},
      {"not on the allow-list", ByteVec{18, 4}, {}, "allow-list", false},
      {"channel count differs", ByteVec{18, 5}, {}, "channel count differs", false},
      {"a reason without a meaning", ByteVec{18, 77}, {}, "77", false},
      {"a relay's REJECT is no answer", ByteVec{3, 2}, {"--register-timeout", "0.3"}, "no ACCEPT_TX", false},
      {"silence", std::nullopt, {"--register-timeout", "0.3"}, "no ACCEPT_TX", false},
      {"no sample rate", bytes_of(protocol::wire::encode_accept_tx(2, 0x80000009, 0, 2, 256, 0)), {}, "0 Hz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMixer mixer;
    std::vector<std::string> args = {"--mixer", mixer.address(), "--name", "s",     "--channels",
                                     "2",       "--tone",        "440",    "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::Process tool(sender(args));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    // With no answer the tool has to give up by itself; --register-timeout 0.3 keeps that wait
    // short.
    if (c.answer) mixer.send(*c.answer, reg->second);
    ASSERT_EQ(tool.wait(10s), 1) << tool.err();
    EXPECT_NE(tool.err().find(c.message), std::string::npos) << tool.err();
    EXPECT_EQ(tool.out(), "") << "no report without a stream";
    // Any BYE was sent before the exit that wait observed, so it is already queued and 50 ms of
    // quiet is enough to pick it up.
    const auto after = mixer.collect(50ms);
    EXPECT_TRUE(after.audio.empty());
    EXPECT_EQ(after.bye.has_value(), c.bye);
  }
}

TEST(SendTool, SendsWavFilesSampleForSample) {
  struct Case {
    const char* what;
    WavLayout file;
    unsigned channels;  // sent
    std::vector<std::string> options;
    std::size_t frames;  // expected in total (more than the file's when it loops)
  };
  // Each case streams a hand-built file at 8000 Hz in packets of up to 100 frames and compares the
  // samples with the file mapped onto the sent channel count.
  const Case cases[] = {
      {"mono onto two channels", wav(1, test_samples(250)), 2, {}, 250},
      {"three channels cut to two, extensible format after an odd chunk",
       changed(wav(3, test_samples(750)),
               [](WavLayout& w) {
                 w.extensible = true;
                 w.odd_chunk_first = true;
               }),
       2,
       {},
       250},
      {"stereo repeated onto five channels", wav(2, test_samples(500)), 5, {}, 250},
      {"looped to fill the time",
       wav(2, test_samples(500)),
       2,
       // 0.05 s at twice real time: 0.1 s of audio, 800 frames
       {"--seconds", "0.05", "--rate-scale", "2"},
       800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = write_file(dir.path() / "in.wav", wav_bytes(c.file));
    FakeMixer mixer;
    std::vector<std::string> args = {
        "--mixer", mixer.address(), "--name",   "w",   "--channels", std::to_string(c.channels),
        "--wav",   path.string(),   "--frames", "100", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::Process tool(sender(args));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    // The mixer's 8000 Hz matches the default rate of the files, so none is refused.
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000003, 8000, static_cast<std::uint8_t>(c.channels), 256, 2), reg->second);
    auto stream = mixer.collect();
    ASSERT_EQ(tool.wait(5s), 0) << tool.err();
    EXPECT_TRUE(stream.bye);

    // Frames in the file: for example, 750 samples over 3 channels is 250.
    const std::size_t file_frames = c.file.samples.size() / c.file.channels;
    std::vector<std::int16_t> expected;
    for (std::size_t f = 0; f < c.frames; ++f) {
      for (unsigned ch = 0; ch < c.channels; ++ch) {
        // Output frame f takes file frame f mod file_frames, and output channel ch takes file
        // channel ch mod the file's count. So mono onto two channels copies each sample to both,
        // three onto two keeps 0 and 1, and stereo onto five gives 0 1 0 1 0. Looping 250 frames
        // out to 800 restarts at file frame 0 at output frame 250.
        expected.push_back(c.file.samples[(f % file_frames) * c.file.channels + ch % c.file.channels]);
      }
    }
    std::vector<std::int16_t> got;
    for (std::size_t i = 0; i < stream.audio.size(); ++i) {
      const auto& p = stream.audio[i];
      EXPECT_EQ(p.sequence, i);
      EXPECT_EQ(p.channels, c.channels);
      // A packet may hold fewer than 100 frames, so only the joined total is compared.
      EXPECT_LE(p.samples.size(), 100u * c.channels);
      got.insert(got.end(), p.samples.begin(), p.samples.end());
    }
    EXPECT_EQ(got, expected);

    const auto r = report_of(tool);
    EXPECT_EQ(r["signal"], "wav");
    EXPECT_EQ(r["wav"], path.string());
    EXPECT_EQ(r["frames"], c.frames);
    // Without options the end of the file ends the stream; the looped case ends on --seconds.
    EXPECT_EQ(r["ended_by"], c.options.empty() ? "end_of_file" : "seconds");
  }
}

// Every sample format arrives as the 16-bit value nearest to the file's sample (the
// mixer reads s as s / 32768): deeper integers and floats are rounded, not cut, and
// values beyond full scale are clipped rather than wrapped.
TEST(SendTool, ReadsEveryWavSampleFormatAtAnyRate) {
  // What should arrive, and a small offset that rounding must take away (well under
  // half a 16-bit step, both ways).
  const std::vector<std::int16_t> intended = test_samples(360);
  // Offset for sample i is ±0.4 × (i mod 7) / 6, negative when i is a multiple of 3. It is at most
  // 0.4 of a step: i = 3 gives -0.2 and i = 4 gives +0.267.
  auto offset = [](std::size_t i) { return (i % 3 == 0 ? -1.0 : 1.0) * 0.4 * static_cast<double>(i % 7) / 6.0; };
  auto as_int = [&](int shift) {
    // Left-justified in 32 bits, as libsndfile takes ints; `shift` is the room below
    // the 16 bits in the file's own depth (8 for 24-bit, 16 for 32-bit).
    std::vector<int> v;
    for (std::size_t i = 0; i < intended.size(); ++i) {
      // One 16-bit step in the file's units: 1 for 16-bit, 256 for 24-bit, 65536 for 32-bit.
      const double step = static_cast<double>(1 << shift);
      // Example, 24-bit: a sample meant to be 100 at i = 3 becomes 99.8 × 256 = 25548.8, stored as
      // 25549. Rounding brings it back to 100, while cutting the low bits would give 99.
      const auto deep = static_cast<std::int64_t>(std::llround((intended[i] + offset(i)) * step));
      // Clamped to the range of the file's depth, [-2^23, 2^23 - 1] for 24-bit.
      const std::int64_t low = -(std::int64_t{1} << (15 + shift)), high = (std::int64_t{1} << (15 + shift)) - 1;
      // Multiplied by 2^(16 - shift) to sit at the top of 32 bits: a 24-bit value by 256, a 16-bit
      // value by 65536.
      v.push_back(static_cast<int>(std::clamp(deep, low, high) * (std::int64_t{1} << (16 - shift))));
    }
    return v;
  };
  // Floats carry samples beyond full scale too; those arrive clipped.
  const std::vector<std::pair<double, std::int16_t>> beyond = {
      {1.0, 32767}, {1.5, 32767}, {-1.0, -32768}, {-2.0, -32768}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  auto as_double = [&] {
    std::vector<double> v;
    // Intended value plus offset over 32768, the same scale the mixer reads; the out-of-range
    // values follow.
    for (std::size_t i = 0; i < intended.size(); ++i) v.push_back((intended[i] + offset(i)) / 32768.0);
    for (const auto& [x, s] : beyond) v.push_back(x);
    return v;
  };
  // The expected stream for float files: the intended samples, then the clipped results of
  // `beyond`, with NaN arriving as 0.
  std::vector<std::int16_t> clipped = intended;
  for (const auto& b : beyond) clipped.push_back(b.second);

  struct Case {
    const char* what;
    int format;
    std::uint32_t rate;
    unsigned channels;
  };
  const Case cases[] = {
      {"16-bit PCM, 8 kHz mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1},
      {"24-bit PCM, 48 kHz stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2},
      {"32-bit PCM, 44.1 kHz stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 44100, 2},
      {"32-bit float, 96 kHz mono", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 1},
      {"64-bit float, 48 kHz stereo", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 48000, 2},
      {"extensible 24-bit PCM, 32 kHz mono", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 32000, 1},
      {"extensible 32-bit float, 22.05 kHz stereo", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 22050, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.path() / "in.wav";
    // The subtype picks the writer: doubles for floats, and ints with shift 0, 8 or 16 for 16-,
    // 24- and 32-bit PCM.
    const int subtype = c.format & SF_FORMAT_SUBMASK;
    const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    if (floating) {
      write_sndfile(path, c.format, c.rate, c.channels, as_double());
    } else if (subtype == SF_FORMAT_PCM_16) {
      write_sndfile(path, c.format, c.rate, c.channels, as_int(0));
    } else {
      write_sndfile(path, c.format, c.rate, c.channels, as_int(subtype == SF_FORMAT_PCM_24 ? 8 : 16));
    }
    // The ACCEPT_TX gives the file's own rate, so each case runs at its rate without being
    // refused.
    const auto got = samples_sent(path, c.rate, c.channels);
    // The frames the file holds, all of them.
    auto expected = floating ? clipped : intended;
    // Whole frames only. Float stereo data is 365 samples, cut to 364, so the last `beyond` value
    // (NaN) is not expected there; mono keeps all 365.
    expected.resize(expected.size() / c.channels * c.channels);
    EXPECT_EQ(got, expected);
  }
}

// A writer that never finished leaves a header promising more than the file holds:
// the whole frames present are sent, and nothing after them.
TEST(SendTool, WavFileCutShortSendsTheFramesItHolds) {
  test::TempDir dir;
  const auto path = dir.path() / "cut.wav";
  const auto intended = test_samples(400);
  std::vector<double> samples;
  // The same samples as doubles at 1/32768 per step, the scale the mixer reads.
  for (auto s : intended) samples.push_back(s / 32768.0);
  // 400 samples in stereo: 200 frames of 6 bytes, so 1200 bytes of audio.
  write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, samples);
  // Cut inside the 151st frame of 6 bytes.
  const auto header = std::filesystem::file_size(path) - 200 * 6;
  // The header size is the file size less those 1200 bytes. Keeping 150 whole frames plus 4 bytes
  // leaves frame 151 incomplete.
  std::filesystem::resize_file(path, header + 150 * 6 + 4);
  const auto got = samples_sent(path, 48000, 2);
  // 150 frames × 2 channels = 300 samples; the partial frame sends nothing.
  EXPECT_EQ(got, std::vector<std::int16_t>(intended.begin(), intended.begin() + 300));
}

TEST(SendTool, WavFileAtAnotherRateThanTheMixersIsRefused) {
  struct Case {
    const char* what;
    std::uint32_t file_rate, mixer_rate;
    bool floating;
  };
  const Case cases[] = {
      {"16-bit PCM at 44.1 kHz to a 48 kHz mixer", 44100, 48000, false},
      {"32-bit float at 96 kHz to a 48 kHz mixer", 96000, 48000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.path() / "other-rate.wav";
    if (c.floating) {
      // One float file through libsndfile and one hand-built 16-bit file, so the refusal is
      // checked for both kinds of sample.
      write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.file_rate, 2, std::vector<double>(400, 0.25));
    } else {
      write_file(path, wav_bytes(wav(2, test_samples(200), c.file_rate)));
    }
    FakeMixer mixer;
    // No --json: this run is expected to fail, and only stderr is checked.
    test::Process tool(sender({"--mixer", mixer.address(), "--name", "w", "--channels", "2", "--wav", path.string()}));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000004, c.mixer_rate, 2, 256, 0), reg->second);
    // Exit 1 after the ACCEPT_TX. The mixer's rate is known only from that answer, so the mismatch
    // can only be found after registering.
    ASSERT_EQ(tool.wait(5s), 1) << tool.err();
    // The whole message is matched, from the newline before it to the one after it.
    const std::string refusal = "\nvantle-send: the WAV file " + path.string() + " is sampled at " +
                                std::to_string(c.file_rate) + " Hz but the mixer runs at " +
                                std::to_string(c.mixer_rate) +
                                " Hz; convert the file first (vantle-send does not resample)\n";
    EXPECT_NE(tool.err().find(refusal), std::string::npos) << tool.err();
    const auto after = mixer.collect(100ms);
    EXPECT_TRUE(after.audio.empty());
    // The accepted session is handed back with a BYE even though no audio went out.
    EXPECT_EQ(after.bye, 0x80000004u) << "the session is handed back";
  }
}

TEST(SendTool, UnusableWavFilesFailBeforeRegistering) {
  const auto good = test_samples(20);
  struct Case {
    const char* what;
    std::optional<WavLayout> file;  // nullopt: no file at all, or one that `write` makes
    const char* message;
    void (*write)(const std::filesystem::path&) = nullptr;
  };
  // Each case writes a hand-built layout, a file from `write`, or nothing. A 20-byte cut ends
  // right after the fmt chunk's tag and size, a 6-byte cut ends inside the RIFF size, and half a
  // frame is one sample for two channels.
  const Case cases[] = {
      {"missing", std::nullopt, "No such file"},
      {"8-bit samples", changed(wav(1, good), [](WavLayout& w) { w.bits = 8; }), "8-bit samples"},
      {"a-law samples", changed(wav(1, good), [](WavLayout& w) { w.format = 6; }), "neither PCM nor float"},
      {"no channels", wav(0, good), "Channel count is zero"},
      {"no audio", wav(1, {}), "no audio"},
      {"half a frame of audio", wav(2, {7}), "no audio"},
      {"RIFX marker over little-endian chunks", changed(wav(1, good), [](WavLayout& w) { w.riff = "RIFX"; }),
       "Malformed 'fmt ' chunk"},
      {"data before the format", changed(wav(1, good), [](WavLayout& w) { w.data_first = true; }), "No 'data' chunk"},
      {"cut inside the header", changed(wav(1, good), [](WavLayout& w) { w.cut_to = 20; }), "Malformed 'fmt ' chunk"},
      {"cut before any chunk", changed(wav(1, good), [](WavLayout& w) { w.cut_to = 6; }), "Format not recognised"},
      {"not audio at all", std::nullopt, "Format not recognised",
       [](const std::filesystem::path& p) { write_file(p, ByteVec(200, 0x5A)); }},
      {"an AIFF file", std::nullopt, "not a WAV file (AIFF",
       [](const std::filesystem::path& p) {
         write_sndfile(p, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, std::vector<int>(20, 1 << 20));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.path() / "bad.wav";
    // A Case sets at most one of file and write; with neither, no file exists at the path.
    if (c.file) write_file(path, wav_bytes(*c.file));
    if (c.write) c.write(path);
    FakeMixer mixer;
    // run waits up to 10 s for the exit and gathers the status and output.
    auto result = test::Process::run(
        sender({"--mixer", mixer.address(), "--name", "w", "--channels", "1", "--wav", path.string()}), 10s);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(path.string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The file is checked before registering, so a 20 ms look finds nothing from a tool that has
    // already exited.
    EXPECT_FALSE(mixer.receive(20ms)) << "no registration for a file that cannot be sent";
  }
}

TEST(SendTool, DefaultPacketsFitTheMixersDatagrams) {
  // Channel counts from few up to the largest, so that at some counts the datagram limit, not the
  // cap of 128, sets the frame count.
  for (const char* channels : {"2", "16", "255"}) {
    SCOPED_TRACE(std::string(channels) + " channels");
    const unsigned n = static_cast<unsigned>(std::stoul(channels));
    FakeMixer mixer;
    test::Process tool(sender({"--mixer", mixer.address(), "--name", "s", "--channels", channels, "--tone", "440",
                               "--seconds", "0.01", "--json"}));
    auto reg = mixer.registration();
    ASSERT_TRUE(reg) << tool.err();
    mixer.send(protocol::wire::encode_accept_tx(2, 0x80000006, 48000, static_cast<std::uint8_t>(n), 256, 0), reg->second);
    auto stream = mixer.collect();
    ASSERT_EQ(tool.wait(5s), 0) << tool.err();
    ASSERT_FALSE(stream.audio.empty());
    const auto r = report_of(tool);
    // No --frames was given, so this is the tool's own default for this channel count.
    const auto k = member<std::size_t>(r, "frames_per_packet");
    EXPECT_LE(k, 128u);
    for (const auto& p : stream.audio) {
      EXPECT_LE(p.size, protocol::wire::kMaxDatagram);
      EXPECT_EQ(p.samples.size(), k * n);
    }
    // Either the cap of 128 was reached, or a packet of 10 + 2 × n × (k + 1) bytes would exceed
    // the limit.
    EXPECT_TRUE(k == 128 || 10 + 2 * n * (k + 1) > protocol::wire::kMaxDatagram) << "as many frames as fit, up to 128";
  }
}

TEST(SendTool, CommandLineErrorsExitWithTwo) {
  // A valid mixer, name and channel count with no source. Each case either leaves one of these out
  // or adds options that conflict or are out of range.
  const std::vector<std::string> base = {"--mixer", "127.0.0.1:5005", "--name", "s", "--channels", "2"};
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The cases include: no source; both --tone and --wav; --level with a WAV file; probabilities
  // outside 0 to 1; clock error past ±100000 ppm; jitter over 1000 ms; a seed past the uint64
  // range; a mixer without a port or with port 0; and 256 channels.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--name", "s", "--channels", "2", "--tone", "440"},
      {"--mixer", "127.0.0.1:5005", "--channels", "2", "--tone", "440"},
      {"--mixer", "127.0.0.1:5005", "--name", "s", "--tone", "440"},
      with({}),
      with({"--tone", "440", "--wav", "x.wav"}),
      with({"--wav", ""}),
      with({"--wav", "x.wav", "--level", "0.5"}),
      with({"--tone", "0"}),
      with({"--tone", "440", "--level", "1.5"}),
      with({"--tone", "440", "--drop", "1.5"}),
      with({"--tone", "440", "--duplicate", "-0.1"}),
      with({"--tone", "440", "--reorder", "2"}),
      with({"--tone", "440", "--rate-scale", "0"}),
      with({"--tone", "440", "--jitter-ms", "-1"}),
      with({"--tone", "440", "--jitter-ms", "1001"}),
      with({"--tone", "440", "--clock-ppm", "100001"}),
      with({"--tone", "440", "--clock-ppm", "-100001"}),
      with({"--tone", "440", "--seconds", "0"}),
      with({"--tone", "440", "--frames", "0"}),
      with({"--tone", "440", "--frames", "1100"}),  // 2 channels: 4410 bytes, over 4096
      with({"--tone", "440", "--version", "256"}),
      with({"--tone", "440", "--seed", "-1"}),
      with({"--tone", "440", "--seed", "18446744073709551616"}),
      with({"--tone", "440", "--frobnicate"}),
      {"--mixer", "127.0.0.1", "--name", "s", "--channels", "2", "--tone", "440"},
      {"--mixer", "127.0.0.1:0", "--name", "s", "--channels", "2", "--tone", "440"},
      {"--mixer", "127.0.0.1:5005", "--name", "s", "--channels", "256", "--tone", "440"},
  };
  // Each one must exit 2 with something on stderr and nothing on stdout, so a rejected command
  // line never writes a report.
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto result = test::Process::run(sender(args), 10s);
    EXPECT_EQ(result.status, 2) << shown << "\n" << result.err;
    EXPECT_FALSE(result.err.empty()) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
  // --help exits 0 and prints to stdout a text that must name each listed option and the exit
  // status.
  auto help = test::Process::run(sender({"--help"}), 10s);
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--mixer", "--channels", "--wav", "--tone", "--drop", "--duplicate", "--reorder", "--seed",
                             "--rate-scale", "--jitter-ms", "--clock-ppm", "--json", "Exit status"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace vantle::broadcast
