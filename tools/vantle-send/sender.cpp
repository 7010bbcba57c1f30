/*
 * Runs one remote sender from registration to BYE and turns the result into text or JSON. run
 * copies the Options into the Report, sends REGISTER_TX from a nonblocking UDP socket and waits
 * for the first ACCEPT_TX or REJECT_TX. It checks the accepted format, then hands over to stream.
 * stream asks Schedule when each packet leaves, reads the SignalSource, encodes AUDIO_TX and lets
 * Impairments drop, duplicate or hold it back. run sends BYE when stream returns normally and also
 * when it throws.
 */
#include "sender.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/program.hpp"
#include "common/receiver.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "protocol/wire.hpp"
#include "schedule.hpp"
#include "signal_source.hpp"
#include "util/error.hpp"

namespace vantle::send {

namespace wire = protocol::wire;
using tools::bytes_of;
using tools::Clock;
using tools::fixed;
using tools::number;
using tools::progress;
using tools::seconds;
using tools::seconds_between;
using tools::session_hex;
using tools::sleep_until;
using tools::stopping;
using tools::warn;
using namespace std::chrono_literals;

namespace {

// A mixer drops a sender that has been silent for longer than this.
constexpr double kMixerSilenceLimitS = 3.0;

// AUDIO_TX carrying 16-bit samples as they are: the codec's header, then the
// samples little-endian (the float path would cost a file's samples their last bit).
std::string audio_tx(std::uint32_t session, std::uint32_t sequence, std::uint8_t channels, const std::int16_t* samples,
                     std::size_t frames) {
  // Encoding with no samples yields just the header, and the samples are appended as raw bytes.
  // For example, with 128 stereo frames there are 256 samples and 512 bytes after the header. A
  // sample of -2 becomes 0xFFFE and is written as FE then FF.
  std::string p = wire::encode_audio_tx(session, sequence, channels, nullptr, 0);
  const std::size_t header = p.size();
  const std::size_t count = frames * channels;
  p.resize(header + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    p[header + 2 * i] = static_cast<char>(u & 0xFF);
    p[header + 2 * i + 1] = static_cast<char>(u >> 8);
  }
  return p;
}

// A report whose registration was never accepted has a rate of 0, and reports 0 s of audio rather
// than dividing by zero.
double audio_seconds(const Report& r) {
  return r.sample_rate > 0 ? static_cast<double>(r.frames) / r.sample_rate : 0.0;
}

}  // namespace

// An unknown reason code still shows its number, followed by the generic words.
std::string reject_reason_text(std::uint8_t reason) {
  const char* words = nullptr;
  switch (reason) {
    case wire::kRejectUnsupportedVersion:
      words = "unsupported protocol version";
      break;
    case wire::kRejectUnknownSender:
      words = "the name is not on the mixer's sender allow-list";
      break;
    case wire::kRejectChannelMismatch:
      words = "the channel count differs from the mixer's allow-list entry";
      break;
    default:
      words = "no reason given";
      break;
  }
  return std::to_string(reason) + " (" + words + ")";
}

Impairments::Impairments(double drop, double duplicate, double reorder, std::uint64_t seed)
    : drop_(drop), duplicate_(duplicate), reorder_(reorder), random_(seed) {}

double Impairments::draw() {
  // The engine's output is fixed by the standard; the library's distributions are not.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

Impairments::Fate Impairments::next() {
  // All three draws are taken in this fixed order even when a probability is 0. A probability of 0
  // never fires, because no draw is below 0. A probability of 1 always fires, because every draw
  // is below 1.
  const double d = draw(), u = draw(), h = draw();
  return Fate{d < drop_, u < duplicate_, h < reorder_};
}

namespace {

// run and stream each build their schedule through this function, so the period that run warns
// about is the one stream uses.
Schedule schedule_of(const Options& o, const Report& r) {
  return Schedule(o.frames_per_packet, r.sample_rate, o.rate_scale, o.clock_ppm, o.jitter_ms, o.seed);
}

void stream(const Options& o, Report& r, net::UdpSocket& socket) {
  Schedule schedule = schedule_of(o, r);
  const double period_s = schedule.period_s();
  std::unique_ptr<SignalSource> source;
  if (o.wav != nullptr) {
    source = std::make_unique<WavSource>(*o.wav, o.channels, o.seconds.has_value());
  } else {
    source = std::make_unique<Tone>(o.tone_hz, o.level, r.sample_rate, o.channels);
  }

  bool send_failed = false;
  // Each copy is counted on its own, so a duplicated packet adds 2 to packets_sent or to
  // send_errors. A failed send does not end the run.
  auto send_packet = [&](const std::string& packet, bool twice) {
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
      if (auto err = socket.send_to(bytes_of(packet), o.mixer)) {
        if (!send_failed) warn("sending AUDIO_TX: %s (further failures are only counted)", err->joined().c_str());
        send_failed = true;
        ++r.send_errors;
      } else {
        ++r.packets_sent;
      }
    }
  };

  Impairments impairments(o.drop, o.duplicate, o.reorder, o.seed);
  // At most one packet is held back at a time. twice keeps its duplicate decision for when it is
  // finally sent.
  struct Held {
    std::string packet;
    bool twice;
  };
  std::optional<Held> held;
  // The buffer holds one full packet of interleaved samples, frames_per_packet times channels.
  std::vector<std::int16_t> samples(std::size_t{o.frames_per_packet} * o.channels);
  const auto start = Clock::now();
  auto next_progress = start + 1s;

  // i is both the AUDIO_TX sequence number and the schedule's index, because next() runs exactly
  // once per pass, before any break. The sequence number is cut to 32 bits on the wire.
  for (std::uint64_t i = 0;; ++i) {
    // Each packet's time is computed from the start, never from the previous one.
    const auto times = schedule.next();
    // A nanosecond's grace, so that rounding cannot add a packet at the very end.
    if (o.seconds && times.due_s + 1e-9 >= *o.seconds) {
      r.ended_by = "seconds";
      break;
    }
    // The leave time is measured from the fixed start, so a late wake-up delays only this packet
    // and does not shift the ones after it.
    const auto leave = start + seconds(times.leave_s);
    sleep_until(leave);
    if (stopping()) {
      r.ended_by = "signal";
      break;
    }
    const auto now = Clock::now();
    // This counts oversleeping past the scheduled leave time, which already includes the packet's
    // jitter delay.
    r.max_late_ms = std::max(r.max_late_ms, std::chrono::duration<double, std::milli>(now - leave).count());
    // The delay includes any wait for the packet ahead, which stays within jitter_ms.
    r.max_jitter_ms = std::max(r.max_jitter_ms, 1e3 * (times.leave_s - times.due_s));

    // The signal is read before the fate is drawn, so a dropped packet still uses up its frames
    // and they count in frames.
    const std::size_t got = source->read(samples.data(), o.frames_per_packet);
    // An empty read ends the run before a packet is built, so that sequence number is not counted.
    if (got == 0) {
      r.ended_by = "end_of_file";
      break;
    }
    const std::string packet = audio_tx(r.session, static_cast<std::uint32_t>(i), o.channels, samples.data(), got);
    ++r.sequences;
    r.frames += got;

    const auto fate = impairments.next();
    if (fate.drop) {
      ++r.dropped;
    } else {
      if (fate.duplicate) ++r.duplicated;
      // A packet is held only when the slot is free. Example: packet 5 is held, and packet 6 goes
      // out followed by 5, counting one reorder. A dropped packet leaves the held one waiting for
      // the next packet that is sent.
      if (!held && fate.hold) {
        held = Held{packet, fate.duplicate};
      } else {
        send_packet(packet, fate.duplicate);
        if (held) {
          send_packet(held->packet, held->twice);
          ++r.reordered;
          held.reset();
        }
      }
    }

    if (now >= next_progress) {
      progress(o.progress, "[%5.0f s] %llu packets sent, %llu dropped, %llu duplicated, %llu reordered",
               seconds_between(start, now), static_cast<unsigned long long>(r.packets_sent),
               static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.duplicated),
               static_cast<unsigned long long>(r.reordered));
      // Normally the next line is due one second later. If the loop fell behind, it is due at
      // least 100 ms from now, so the lines do not come in a burst.
      next_progress = std::max(next_progress + 1s, now + 100ms);
    }
    // A short read means a WAV file that does not loop has ended. Its partial packet has already
    // gone out.
    if (got < o.frames_per_packet) {
      r.ended_by = "end_of_file";
      break;
    }
  }

  // A run that ends by itself lasts as long as its audio takes to play, so the
  // mixer's slots are not cut off before the last packet's samples are due.
  if (r.ended_by != "signal") {
    // For other endings the run waits until the audio sent would finish playing. Example: 1000
    // frames at 48000 Hz with 128-frame packets gives a period of 128/48000 s, and the end comes
    // 1000/48000 s, about 20.8 ms, after the start.
    const auto end = r.ended_by == "seconds"
                         ? start + seconds(*o.seconds)
                         : start + seconds(static_cast<double>(r.frames) * period_s / o.frames_per_packet);
    sleep_until(end);
    // A stop only counts when it arrives before the end time; a stop after it leaves the natural
    // ending in place.
    if (stopping() && Clock::now() < end) r.ended_by = "signal";
  }
  // A packet still held back has no successor to overtake it: it goes out last, in
  // order, and is not counted as reordered.
  if (held) send_packet(held->packet, held->twice);
  // Measured from the start of streaming to just before run sends BYE.
  r.duration_s = seconds_between(start, Clock::now());
}

}  // namespace

Outcome run(const Options& o, Report& r) {
  r.mixer = o.mixer.to_string();
  // The report keeps at most 255 bytes of the name.
  r.name = o.name.substr(0, 255);
  r.version = o.version;
  r.channels = o.channels;
  r.frames_per_packet = o.frames_per_packet;
  r.signal = o.wav != nullptr ? "wav" : "tone";
  if (o.wav != nullptr) {
    r.wav_path = o.wav->path().string();
  } else {
    r.tone_hz = o.tone_hz;
    r.level = o.level;
  }
  r.seed = o.seed;
  r.rate_scale = o.rate_scale;
  r.clock_ppm = o.clock_ppm;
  r.jitter_ms = o.jitter_ms;

  auto socket = with_context("creating the sender socket", [] { return net::UdpSocket::create(); });
  with_context("binding the sender socket", [&] {
    socket.bind(net::Endpoint::any(0));
    socket.set_nonblocking();
  });
  socket.request_buffers(64 << 10, 1 << 20);

  // A failed send of the registration throws, instead of returning an unaccepted Outcome.
  if (auto err = socket.send_to(bytes_of(wire::encode_register_tx(o.version, o.channels, o.name)), o.mixer)) {
    throw err->context("sending REGISTER_TX to " + r.mixer);
  }
  progress(o.progress, "registering \"%s\" with %s: %u channel(s), protocol v%u", r.name.c_str(), r.mixer.c_str(),
           static_cast<unsigned>(o.channels), static_cast<unsigned>(o.version));

  // The answer. A relay's REJECT (tag 3) is no answer to a sender and is passed over.
  std::optional<wire::AcceptTx> accept;
  std::optional<std::uint8_t> reject;
  tools::Receiver receiver(socket);
  const auto give_up = Clock::now() + seconds(o.register_timeout_s);
  // The loop ends at the first answer, a stop signal or the deadline. Each wait is bounded by the
  // same deadline.
  while (!accept && !reject && !stopping() && Clock::now() < give_up) {
    tools::wait_readable(socket.fd(), give_up);
    receiver.drain([&](wire::Bytes d) {
      if (accept || reject) return;  // the first answer counts
      if (auto a = wire::decode_accept_tx(d)) {
        accept = *a;
      } else if (d.size() == 2 && d[0] == static_cast<std::uint8_t>(wire::Tag::kRejectTx)) {
        reject = d[1];
      }
    });
  }
  // A rejection is reported ahead of a stop, and a stop ahead of a timeout.
  if (!accept) {
    if (reject)
      return {false, "the mixer at " + r.mixer + " rejected the registration: " + reject_reason_text(*reject)};
    if (stopping()) return {false, "stopped before the mixer at " + r.mixer + " answered"};
    return {false, "no ACCEPT_TX from the mixer at " + r.mixer + " within " + number(o.register_timeout_s) + " s"};
  }

  r.session = accept->session;
  r.sample_rate = accept->sample_rate;
  r.mixer_frames = accept->frames;
  r.start_slot = accept->start_slot;
  progress(o.progress, "accepted: session %s, %u Hz, blocks of %u frames, first slot %u",
           session_hex(r.session).c_str(), r.sample_rate, static_cast<unsigned>(r.mixer_frames),
           static_cast<unsigned>(r.start_slot));

  // An accepted session we cannot feed is handed back at once rather than left for
  // the mixer to time out.
  auto leave = [&] {
    if (auto err = socket.send_to(wire::encode_bye(r.session), o.mixer)) {
      warn("sending BYE: %s", err->joined().c_str());
    }
  };
  // A rate of 0 would make the schedule's period divide by zero.
  if (r.sample_rate == 0) {
    leave();
    return {false, "the mixer at " + r.mixer + " announced a sample rate of 0 Hz"};
  }
  // The rates must match exactly, because samples are sent as read.
  if (o.wav != nullptr && o.wav->format().sample_rate != r.sample_rate) {
    leave();
    return {false, "the WAV file " + r.wav_path + " is sampled at " + std::to_string(o.wav->format().sample_rate) +
                       " Hz but the mixer runs at " + std::to_string(r.sample_rate) +
                       " Hz; convert the file first (vantle-send does not resample)"};
  }
  // A different version or channel count only warns. The stream keeps the registered channel
  // count.
  if (accept->version != o.version) {
    warn("the mixer answered with protocol v%u to a v%u registration", static_cast<unsigned>(accept->version),
         static_cast<unsigned>(o.version));
  }
  if (accept->channels != o.channels) {
    warn("the mixer announces %u channel(s); sending the %u registered", static_cast<unsigned>(accept->channels),
         static_cast<unsigned>(o.channels));
  }
  // For example, at 48000 Hz any tone of 24000 Hz or higher triggers this warning.
  if (o.wav == nullptr && o.tone_hz >= r.sample_rate / 2.0) {
    warn("a %g Hz tone is at or above half the sample rate and folds back to a lower pitch", o.tone_hz);
  }
  // Example: 128 frames at 48000 Hz with a scale of 1 gives about 2.67 ms. A rate scale below
  // about 0.00089 makes the period longer than 3 s.
  const double period_s = schedule_of(o, r).period_s();
  if (period_s > kMixerSilenceLimitS) {
    warn("packets go out %.1f s apart; the mixer drops a sender silent for more than %g s", period_s,
         kMixerSilenceLimitS);
  }

  // The exception is rethrown unchanged after BYE has been sent.
  try {
    stream(o, r, socket);
  } catch (...) {
    leave();  // a failure of the WAV file part-way must not leave the session to time out
    throw;
  }
  // BYE also goes out when a stop signal ended the stream.
  leave();
  progress(o.progress, "left session %s", session_hex(r.session).c_str());
  return {};
}

// Fields that do not apply to the signal type are written as null, so a tone report has a null wav
// and a WAV report has null tone_hz and level.
json::Json to_json(const Report& r) {
  json::Json j = json::Json::object();
  const bool tone = r.signal == "tone";
  j["mixer"] = r.mixer;
  j["name"] = r.name;
  j["version"] = r.version;
  j["session"] = r.session;
  j["session_hex"] = session_hex(r.session);
  j["sample_rate"] = r.sample_rate;
  j["mixer_frames"] = r.mixer_frames;
  j["start_slot"] = r.start_slot;
  j["channels"] = r.channels;
  j["frames_per_packet"] = r.frames_per_packet;
  j["signal"] = r.signal;
  j["tone_hz"] = tone ? json::Json(r.tone_hz) : json::Json(nullptr);
  j["level"] = tone ? json::Json(r.level) : json::Json(nullptr);
  j["wav"] = tone ? json::Json(nullptr) : json::Json(r.wav_path);
  j["seed"] = r.seed;
  j["rate_scale"] = r.rate_scale;
  j["clock_ppm"] = r.clock_ppm;
  j["jitter_ms"] = r.jitter_ms;
  j["sequences"] = r.sequences;
  j["packets_sent"] = r.packets_sent;
  j["dropped"] = r.dropped;
  j["duplicated"] = r.duplicated;
  j["reordered"] = r.reordered;
  j["send_errors"] = r.send_errors;
  j["frames"] = r.frames;
  j["audio_s"] = audio_seconds(r);
  j["duration_s"] = r.duration_s;
  j["max_late_ms"] = r.max_late_ms;
  j["max_jitter_ms"] = r.max_jitter_ms;
  j["ended_by"] = r.ended_by;
  return j;
}

// Each line is a label padded to 13 columns, followed by its text.
std::string to_text(const Report& r) {
  std::string out;
  auto line = [&](const char* label, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%-13s", label);
    out += head + text + "\n";
  };
  line("session",
       session_hex(r.session) + " \"" + r.name + "\" at " + r.mixer + ", protocol v" + std::to_string(r.version));
  line("format", std::to_string(r.sample_rate) + " Hz, " + std::to_string(r.channels) + " channel(s) from slot " +
                     std::to_string(r.start_slot) + ", " + std::to_string(r.frames_per_packet) +
                     " frames per packet (mixer blocks: " + std::to_string(r.mixer_frames) + ")");
  line("signal",
       r.signal == "tone" ? "tone " + number(r.tone_hz) + " Hz at level " + number(r.level) : "WAV file " + r.wav_path);
  // A run that ended before its first packet prints "none used" instead of a range ending at -1.
  line("sequence", r.sequences > 0
                       ? "0 to " + std::to_string(r.sequences - 1) + " (" + std::to_string(r.sequences) + " numbers)"
                       : std::string("none used"));
  line("packets", std::to_string(r.packets_sent) + " sent, " + std::to_string(r.dropped) + " dropped, " +
                      std::to_string(r.duplicated) + " duplicated, " + std::to_string(r.reordered) +
                      " reordered (seed " + std::to_string(r.seed) + ")");
  if (r.send_errors > 0) line("send errors", std::to_string(r.send_errors));
  line("audio", std::to_string(r.frames) + " frames (" + fixed(audio_seconds(r), 3) + " s)");
  // Any ending other than seconds or end_of_file is described as a stop signal.
  const char* ending = r.ended_by == "seconds"       ? "the --seconds limit"
                       : r.ended_by == "end_of_file" ? "the end of the WAV file"
                                                     : "a stop signal";
  line("duration", fixed(r.duration_s, 3) + " s at rate scale " + number(r.rate_scale) + ", ended by " + ending +
                       "; packets at most " + fixed(r.max_late_ms, 2) + " ms behind schedule");
  // The network line appears only when clock error or jitter was asked for.
  if (r.clock_ppm != 0 || r.jitter_ms != 0) {
    line("network", "clock " + std::string(r.clock_ppm > 0 ? "+" : "") + number(r.clock_ppm) + " ppm, jitter up to " +
                        number(r.jitter_ms) + " ms (largest given " + fixed(r.max_jitter_ms, 2) + " ms)");
  }
  return out;
}

}  // namespace vantle::send
