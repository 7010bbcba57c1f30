// vantle-send: feeds a mixer's ingest slots as a remote sender does, for operators
// checking a path and for tests that need a real peer, including a misbehaving one.
#include <netdb.h>
#include <sys/socket.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "common/program.hpp"
#include "common/stop.hpp"
#include "common/wav.hpp"
#include "protocol/wire.hpp"
#include "sender.hpp"
#include "util/error.hpp"
#include "util/udp.hpp"

namespace {

using vantle::Error;
using vantle::tools::failure;
using vantle::tools::usage_error;
using vantle::net::Endpoint;
using vantle::net::resolve;
using vantle::net::split_host_port;

constexpr const char* kDescription =
    "vantle-send: stream audio into a vantle-mixer's ingest slots as a remote sender.\n"
    "\n"
    "Registers NAME with the mixer's broadcast port for N channels (REGISTER_TX), waits\n"
    "for ACCEPT_TX, then sends AUDIO_TX packets of K frames at the sample rate the mixer\n"
    "announces, paced in real time on the monotonic clock (each packet has its own\n"
    "time counted from the start, so the stream does not drift). Sequence numbers start\n"
    "at 0 and grow by 1 per packet. At the end it leaves with BYE and prints a report.\n"
    "\n"
    "The signal is a sine tone on every channel, or a WAV file of 16-, 24- or 32-bit\n"
    "PCM or 32- or 64-bit float samples, sent as the wire's 16-bit samples (16-bit\n"
    "files sample for sample, deeper ones rounded to the nearest 16-bit value): sent\n"
    "channel c takes file channel c mod C, so a mono file feeds every channel, a stereo\n"
    "file alternates left and right, and extra file channels are left out. The file\n"
    "must be at the mixer's sample rate (nothing is resampled).\n";

constexpr const char* kFooter =
    "Length of the run: --seconds S of wall-clock time (a WAV file is looped to fill\n"
    "it); without it, the whole WAV file once, or a tone until SIGINT/SIGTERM. A signal\n"
    "always ends the run early, still with BYE and a report. With --rate-scale R the\n"
    "packets go out R times as fast as real time, so S seconds carry S*R seconds of\n"
    "audio: above 1 the mixer's slots overflow, below 1 they run dry.\n"
    "\n"
    "Misbehaving on purpose (each packet independently, repeatable with --seed):\n"
    "  --drop P       the packet is not sent; its sequence number is used all the same\n"
    "  --duplicate P  the packet is sent twice in a row\n"
    "  --reorder P    the packet is held back and sent right after the next one sent\n"
    "                 (one at a time; a packet still held at the end goes out last and\n"
    "                 does not count as reordered)\n"
    "Each packet takes the same random draws whatever the probabilities, so one seed\n"
    "drops the same packets with or without --duplicate and --reorder.\n"
    "\n"
    "A network's and a sound card's timing, to try a mixer's buffering on one machine:\n"
    "  --jitter-ms J  every packet leaves up to J ms (uniform, from --seed) after its\n"
    "                 time, never before the packet ahead of it, so the order holds\n"
    "                 unless --reorder changes it; the delays are drawn apart from the\n"
    "                 choices above, which stay the same with or without --jitter-ms\n"
    "  --clock-ppm P  the sender's clock runs P ppm fast (P > 0) or slow (P < 0): it\n"
    "                 sends rate * (1 + P/1000000) frames a second, as a sound card off\n"
    "                 its nominal rate does; it multiplies with --rate-scale\n"
    "\n"
    "The report (text, or one JSON object with --json) gives the session, sample rate,\n"
    "the mixer's block size F and the first ingest slot, then the sequence numbers\n"
    "used, packets sent (second copies included), dropped, duplicated and reordered,\n"
    "the frames of signal behind the sequence numbers used, and the duration. JSON\n"
    "members: mixer, name, version, session, session_hex, sample_rate, mixer_frames,\n"
    "start_slot, channels, frames_per_packet, signal, tone_hz, level, wav, seed,\n"
    "rate_scale, clock_ppm, jitter_ms, sequences, packets_sent, dropped, duplicated,\n"
    "reordered, send_errors, frames, audio_s, duration_s, max_late_ms (behind the\n"
    "packets' own times, their delays included), max_jitter_ms (the largest delay given\n"
    "a packet), ended_by (seconds, end_of_file, signal).\n"
    "\n"
    "Exit status: 0 after streaming; 1 when the mixer rejects the registration or does\n"
    "not answer, or on a local failure (socket, WAV file, a WAV file at another sample\n"
    "rate than the mixer's); 2 for command-line errors.\n"
    "\n"
    "Examples:\n"
    "  vantle-send --mixer 127.0.0.1:5005 --name studio-b --channels 2 --tone 440\n"
    "  vantle-send --mixer studio:5005 --name studio-b --channels 2 --wav jingle.wav\n"
    "  vantle-send --mixer 127.0.0.1:5005 --name studio-b --channels 1 --tone 1000 \\\n"
    "      --seconds 10 --drop 0.05 --reorder 0.02 --seed 7 --json\n"
    "  vantle-send --mixer 127.0.0.1:5005 --name studio-b --channels 1 --tone 1000 \\\n"
    "      --jitter-ms 8 --drop 0.01 --clock-ppm 200\n";

// Every datagram the mixer reads is cut to this size, so a packet must fit in it.
constexpr std::size_t kAudioTxHeader = 10;
// The default is lowered, when --frames is absent, to what one datagram can carry for the chosen
// channel count.
constexpr unsigned kDefaultFramesPerPacket = 128;

// The most frames of `channels` samples one datagram can carry.
unsigned max_frames_per_packet(unsigned channels) {
  // A frame of zero channels has no bytes, so any count fits; 65535 matches the --frames range.
  if (channels == 0) return 65535;
  // A frame takes 2 bytes per channel. With the 4096-byte datagram of the --frames help, 2
  // channels give 4086/4 = 1021 frames and 16 channels give 4086/32 = 127, the first count below
  // the default 128.
  return static_cast<unsigned>((vantle::protocol::wire::kMaxDatagram - kAudioTxHeader) / (2 * channels));
}

}  // namespace

// Checks the options against each other, parses the seed, fits the packet size to the channels,
// opens the WAV file before any network traffic, then runs the sender and prints its report.
int main(int argc, char** argv) {
  vantle::tools::set_program_name("vantle-send");
  CLI::App app{kDescription, "vantle-send"};
  app.footer(kFooter);

  std::string mixer, name, wav;
  int version = 2, channels = 0;
  unsigned frames = kDefaultFramesPerPacket;
  double tone = 0, level = 0.5, seconds = 0, register_timeout = 3.0, rate_scale = 1.0;
  double drop = 0, duplicate = 0, reorder = 0, jitter_ms = 0, clock_ppm = 0;
  std::string seed_text;
  bool json = false, quiet = false;

  // The ranges are given in the descriptions, so the value names stay short.
  auto range = [](auto low, auto high) { return CLI::Range(low, high).description(""); };
  auto* mixer_opt =
      app.add_option("--mixer", mixer, "The mixer's broadcast address (required)")->type_name("HOST:PORT");
  auto* name_opt =
      app.add_option("--name", name, "The sender name on the mixer's allow-list (required; up to 255 bytes of UTF-8)")
          ->type_name("NAME");
  // The Range(0, 255) check makes the later cast to uint8_t lossless.
  auto* channels_opt =
      app.add_option("--channels", channels,
                     "Channels to register and send, 0 to 255 (required; must match the mixer's allow-list entry)")
          ->type_name("N")
          ->check(range(0, 255));
  app.add_option("--version", version, "Protocol version to register with, 0 to 255 (default 2)")
      ->type_name("V")
      ->check(range(0, 255));
  app.add_option("--register-timeout", register_timeout, "Seconds to wait for ACCEPT_TX (default 3)")
      ->type_name("S")
      ->check(range(0.001, 3600.0));
  auto* wav_opt =
      app.add_option("--wav", wav, "Send this WAV file (PCM or float, at the mixer's rate)")->type_name("FILE");
  auto* tone_opt = app.add_option("--tone", tone, "Send a sine tone of HZ on every channel (0.001 to 1000000)")
                       ->type_name("HZ")
                       ->check(range(0.001, 1e6));
  auto* level_opt = app.add_option("--level", level, "Peak level of the tone, 0 to 1 (default 0.5)")
                        ->type_name("L")
                        ->check(range(0.0, 1.0));
  auto* seconds_opt = app.add_option("--seconds", seconds, "Stop after S seconds (see below)")
                          ->type_name("S")
                          ->check(range(0.001, 1e7));
  auto* frames_opt = app.add_option("--frames", frames,
                                    "Frames per AUDIO_TX packet (default 128, or as many as fit in the mixer's "
                                    "4096-byte datagrams when 128 do not)")
                         ->type_name("K")
                         ->check(range(1u, 65535u));
  app.add_option("--drop", drop, "Probability of dropping a packet, 0 to 1")->type_name("P")->check(range(0.0, 1.0));
  app.add_option("--duplicate", duplicate, "Probability of sending a packet twice, 0 to 1")
      ->type_name("P")
      ->check(range(0.0, 1.0));
  app.add_option("--reorder", reorder, "Probability of sending a packet after its successor, 0 to 1")
      ->type_name("P")
      ->check(range(0.0, 1.0));
  app.add_option("--jitter-ms", jitter_ms, "Delay every packet by up to J ms at random, 0 to 1000 (default 0)")
      ->type_name("J")
      ->check(range(0.0, 1000.0));
  app.add_option("--clock-ppm", clock_ppm, "Run the sender's clock P ppm fast or slow, -100000 to 100000 (default 0)")
      ->type_name("P")
      ->check(range(-100000.0, 100000.0));
  // Read as text: the parser would wrap a negative seed round and cap one that is too large.
  auto* seed_opt = app.add_option("--seed", seed_text,
                                  "Seed of the drop/duplicate/reorder choices and the delays (default: random, shown in "
                                  "the report)")
                       ->type_name("X");
  app.add_option("--rate-scale", rate_scale, "Send R times as fast as real time, 0.001 to 1000 (default 1)")
      ->type_name("R")
      ->check(range(0.001, 1000.0));
  app.add_flag("--json", json, "Print the report as one JSON object, and no progress lines");
  app.add_flag("-q,--quiet", quiet, "No progress lines");

  // --help goes to app.exit; every other parse error, failed range checks included, becomes a
  // usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  // Checked by count() after parsing, so the message names the missing option.
  for (auto* required : {mixer_opt, name_opt, channels_opt}) {
    if (required->count() == 0) return usage_error(required->get_name() + " is required");
  }
  // The two presences are equal exactly when both or neither were given.
  if ((wav_opt->count() > 0) == (tone_opt->count() > 0)) return usage_error("give exactly one of --wav and --tone");
  // An empty --wav counts as given but opens nothing later (the file is opened only for a
  // non-empty name), which would leave neither a file nor a tone to send.
  if (wav_opt->count() > 0 && wav.empty()) return usage_error("--wav needs a file name");
  if (level_opt->count() > 0 && tone_opt->count() == 0) return usage_error("--level applies only to --tone");
  auto host_port = split_host_port(mixer);
  if (!host_port) return usage_error(vantle::tools::host_port_expected("--mixer", mixer));
  // from_chars on uint64_t must read the whole text without error: "7x" stops at the x, "-1" fails
  // on the sign, and a number above the type's range fails with result_out_of_range.
  std::uint64_t seed = 0;
  if (seed_opt->count() > 0) {
    const char* end = seed_text.data() + seed_text.size();
    auto [stop, ec] = std::from_chars(seed_text.data(), end, seed);
    if (seed_text.empty() || ec != std::errc() || stop != end) {
      return usage_error("--seed: expected a whole number from 0 to 18446744073709551615, got '" + seed_text + "'");
    }
  } else {
    // random_device yields an unsigned int, so a random seed lies within that range. The report
    // shows it, so a run can be repeated with --seed.
    seed = std::random_device{}();
  }
  const unsigned max_frames = max_frames_per_packet(static_cast<unsigned>(channels));
  // The default is lowered quietly, while a --frames that was given and does not fit is refused:
  // 16 channels turn the default 128 into the largest count that fits.
  if (frames_opt->count() == 0) {
    frames = std::min(frames, max_frames);
  } else if (frames > max_frames) {
    return usage_error("--frames " + std::to_string(frames) + " of " + std::to_string(channels) +
                       " channel(s) do not fit in one datagram; at most " + std::to_string(max_frames));
  }

  vantle::send::Options options;
  std::unique_ptr<vantle::tools::WavReader> wav_file;
  try {
    // Resolving the host and reading the WAV file both end as failures, not usage errors.
    options.mixer = resolve(host_port->first, host_port->second);
    // Read before registering, so a bad file costs the mixer no session.
    if (!wav.empty()) wav_file = std::make_unique<vantle::tools::WavReader>(wav);
  } catch (const Error& e) {
    return failure(e.joined());
  }
  // The name goes into options whole; here there is only a warning.
  if (name.size() > 255) vantle::tools::warn("the name is cut to 255 bytes");
  options.name = name;
  // The range checks (0 to 255 for version and channels, 1 to 65535 for frames) make these
  // narrowing casts lossless.
  options.version = static_cast<std::uint8_t>(version);
  options.channels = static_cast<std::uint8_t>(channels);
  options.register_timeout_s = register_timeout;
  options.tone_hz = tone;
  options.level = level;
  // A raw pointer into wav_file, which lives in main beyond run; it is null when a tone is sent.
  options.wav = wav_file.get();
  // Left unset without --seconds; the footer describes the length of such a run.
  if (seconds_opt->count() > 0) options.seconds = seconds;
  options.frames_per_packet = static_cast<std::uint16_t>(frames);
  options.drop = drop;
  options.duplicate = duplicate;
  options.reorder = reorder;
  options.seed = seed;
  options.rate_scale = rate_scale;
  options.clock_ppm = clock_ppm;
  options.jitter_ms = jitter_ms;
  options.progress = !json && !quiet;

  // Installed just before streaming, so a signal ends the run early with BYE and a report.
  vantle::tools::install_stop_signals();
  vantle::send::Report report;
  try {
    auto outcome = vantle::send::run(options, report);
    // A REJECT or no answer returns the sender's reason as a failure, and no report is printed.
    if (!outcome.streamed) return failure(outcome.why);
  } catch (const Error& e) {
    return failure(e.joined());
  }

  // Only an accepted and finished run reaches here; the report goes to standard output as JSON or
  // as text.
  if (json) {
    std::cout << vantle::send::to_json(report).dump() << "\n";
  } else {
    std::cout << vantle::send::to_text(report);
  }
  std::cout.flush();
  return 0;
}
