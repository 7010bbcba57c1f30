/*
 * Two listeners share one Report. listen_unicast registers with a mixer, waits for ACCEPT or
 * REJECT, then follows that session's AUDIO, sends a PING each second, registers again when PONGs
 * stop, and leaves with BYE. listen_multicast joins a group, or binds a plain address, and keeps
 * the packets of one bus. Every block kept goes through heard, which counts it, tracks its
 * sequence and peak, and hands its samples to Recording. Recording is an optional WAV writer that
 * puts its failures into the Report instead of throwing. Each loop waits for readability until the
 * next thing falls due, reads the clock, drains every queued datagram through one handler, and
 * drains once more after the loop.
 */
#include "relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/program.hpp"
#include "common/receiver.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "util/error.hpp"

namespace vantle::relay {

namespace wire = protocol::wire;
using tools::Clock;
using tools::Receiver;
using tools::bytes_of;
using tools::progress;
using tools::seconds;
using tools::seconds_between;
using tools::stopping;
using tools::warn;
using namespace std::chrono_literals;

namespace {

// PONG silence this long triggers a new REGISTER; the same span also separates repeated REGISTERs
// while the silence lasts.
constexpr auto kPongTimeout = 3s;

// The optional recording: a failed write ends the recording, not the listening.
class Recording {
 public:
  // With an empty path, writer_ stays empty and every method returns at once, so nothing is
  // recorded. wav_path is set only when a writer is made.
  Recording(const std::string& path, Report& report) : report_(report) {
    if (path.empty()) return;
    writer_.emplace(path);
    report_.wav_path = path;
  }

  // The file's header, once the sample rate is known.
  void start(std::uint32_t sample_rate) {
    // The header is written at most once. A writer already started, or an earlier error, turns
    // later calls into no-ops, which is how a later ACCEPT with another rate leaves the file at
    // the first rate.
    if (!writer_ || writer_->started() || !report_.wav_error.empty()) return;
    try {
      writer_->start(sample_rate);
    } catch (const Error& e) {
      report_.wav_error = e.joined();
    }
  }

  void append(wire::Bytes samples) {
    // Once wav_error is set, appending stops, so the file ends at the first failure while heard
    // keeps counting packets.
    if (!writer_ || !report_.wav_error.empty()) return;
    try {
      writer_->append(samples);
    } catch (const Error& e) {
      report_.wav_error = e.joined();
    }
  }

  // Runs even after an earlier error; only the first error is kept. The frame count and the
  // truncated flag are copied from the writer either way.
  void finish() {
    if (!writer_) return;
    try {
      writer_->finish();
    } catch (const Error& e) {
      if (report_.wav_error.empty()) report_.wav_error = e.joined();
    }
    report_.wav_frames = writer_->frames();
    report_.wav_truncated = writer_->truncated();
  }

  // Nothing was heard: leave no file behind that claims a recording.
  void discard() {
    if (!writer_) return;
    writer_.reset();
    std::error_code ignored;
    // The error_code overload never throws, so a missing file or a failed removal leaves the
    // result as it is.
    std::filesystem::remove(report_.wav_path, ignored);
    report_.wav_path.clear();
  }

 private:
  Report& report_;
  std::optional<tools::WavWriter> writer_;
};

// One block of audio that belongs to us.
void heard(Report& r, Recording& recording, std::size_t datagram_bytes, std::uint32_t sequence, wire::Bytes samples,
           Clock::time_point now, std::optional<Clock::time_point>& last_packet) {
  // Updates every per-packet figure of the report and the recording in one place, so both
  // listeners count alike.
  ++r.packets;
  r.bytes += datagram_bytes;
  // Each frame is two 16-bit samples, 4 bytes: a 512-byte block adds 128 frames.
  r.frames += samples.size() / 4;
  r.sequence.add(sequence);
  // peak_of is given the running peak, so r.peak carries across blocks.
  r.peak = peak_of(samples, r.peak);
  recording.append(samples);
  last_packet = now;
}

std::string level_text(float peak) {
  const auto level = dbfs(peak);
  // No level from dbfs is reported as silence rather than as a number.
  if (!level) return "silence";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dBFS", *level);
  return text;
}

net::UdpSocket open_socket(const char* what) {
  // with_context attaches `what` to an Error from creating the socket, so the failure names the
  // step.
  return with_context(what, [] { return net::UdpSocket::create(); });
}

}  // namespace

// Fills the report's identity first, so a failure later on still leaves the address and name in
// it. The result is a default Outcome (accepted) only after the session was followed to its end.
Outcome listen_unicast(const Options& o, Report& r) {
  r.multicast = false;
  r.address = o.mixer->to_string();
  r.name = o.name;
  r.version = o.version;

  auto socket = open_socket("creating the relay socket");
  with_context("binding the relay socket", [&] {
    socket.bind(net::Endpoint::any(0));
    socket.set_nonblocking();
  });
  socket.request_buffers(4 << 20, 64 << 10);
  Recording recording(o.wav, r);
  Receiver receiver(socket);

  // Only this first REGISTER is fatal when it cannot be sent; later REGISTERs and PINGs only warn.
  if (auto err = socket.send_to(bytes_of(wire::encode_register(o.version, o.name)), *o.mixer)) {
    throw err->context("sending REGISTER to " + r.address);
  }
  progress(o.progress, "registering \"%s\" with %s (protocol v%u)", o.name.c_str(), r.address.c_str(),
           static_cast<unsigned>(o.version));

  std::optional<wire::Accept> accept;
  std::optional<std::uint8_t> reject;
  std::optional<Clock::time_point> last_packet;
  Clock::time_point now = Clock::now();
  // A mixer that stops answering PINGs has lost the session (it was restarted, or
  // dropped it): register again rather than wait for audio that will not come.
  Clock::time_point last_pong = now;
  bool registering_again = false;
  Clock::time_point next_register{};
  // The mixer holds a session's audio until its first PING: one goes out as soon as
  // a session is accepted.
  bool ping_at_once = true;

  // Audio may follow the ACCEPT in the same batch of datagrams, so one handler
  // serves both phases.
  auto on_datagram = [&](wire::Bytes d) {
    // Before the first ACCEPT: after a REJECT, the rest of the batch is counted as ignored. A
    // datagram with the REJECT tag whose reason does not decode is ignored too, so the wait goes
    // on.
    if (!accept) {
      if (reject) {
        ++r.ignored;
      } else if (auto a = wire::decode_accept(d)) {
        accept = *a;
        // Audio may come in this very batch; a session given again later keeps the
        // file at the first rate.
        recording.start(accept->sample_rate);
      } else if (!d.empty() && d[0] == static_cast<std::uint8_t>(wire::Tag::kReject)) {
        reject = wire::decode_reject_reason(d);
        if (!reject) ++r.ignored;
      } else {
        ++r.ignored;
      }
      return;
    }
    // While a REGISTER sent again waits for its answer, datagrams that are not ACCEPT fall through
    // to the checks below, so audio and PONGs of the current session still count.
    if (registering_again) {
      // The first ACCEPT after a REGISTER sent again: the session to follow from now on.
      if (auto a = wire::decode_accept(d)) {
        accept = *a;
        registering_again = false;
        ping_at_once = true;
        last_pong = now;
        ++r.re_registrations;
        r.session = accept->session;
        progress(o.progress, "accepted again: session 0x%08x", accept->session);
        return;
      }
    }
    if (auto a = wire::decode_audio(d); a && a->session == accept->session) {
      // Frames from the ACCEPT fix the block size: with 128 frames only 512-byte sample blocks are
      // kept.
      if (a->samples.size() != 4 * std::size_t{accept->frames}) {
        ++r.ignored;  // not the announced block size: not a block we can place
        return;
      }
      heard(r, recording, d.size(), a->sequence, a->samples, now, last_packet);
    } else if (auto pong = wire::decode_pong(d); pong && *pong == accept->session) {
      ++r.pongs;
      last_pong = now;
    } else {
      ++r.ignored;
    }
  };

  const auto give_up = now + seconds(o.register_timeout_s);
  // Each wait ends no later than give_up, and the loop re-checks all four conditions after every
  // drain.
  while (!accept && !reject && !stopping() && now < give_up) {
    tools::wait_readable(socket.fd(), give_up);
    now = Clock::now();
    receiver.drain(on_datagram);
  }
  if (!accept) {
    // Nothing can have been recorded without an ACCEPT, so the file made by Recording is removed.
    recording.discard();
    if (reject) {
      std::string why = "the mixer at " + r.address + " rejected the registration: ";
      if (*reject == wire::kRejectUnsupportedVersion) {
        why += "unsupported protocol version " + std::to_string(o.version);
      } else if (*reject == wire::kRejectTooManyRelays) {
        why += "it serves as many relays as it may (in all, or from this address)";
      } else {
        why += "reason " + std::to_string(*reject);
      }
      return {false, why};
    }
    // Checked before the timeout message, so a stop signal is not reported as a mixer that gave no
    // answer.
    if (stopping()) return {false, "stopped before the mixer at " + r.address + " answered"};
    // snprintf cuts an overlong message at the buffer's size.
    char why[160];
    std::snprintf(why, sizeof why, "no ACCEPT from the mixer at %s within %g s", r.address.c_str(),
                  o.register_timeout_s);
    return {false, why};
  }

  // The report keeps the figures of the first ACCEPT; a session given again later changes only
  // r.session.
  r.session = accept->session;
  r.sample_rate = accept->sample_rate;
  r.frames_per_packet = accept->frames;
  progress(o.progress, "accepted: session 0x%08x, %u Hz, %u frames per packet, protocol v%u", accept->session,
           accept->sample_rate, static_cast<unsigned>(accept->frames), static_cast<unsigned>(accept->version));
  if (accept->version != o.version) {
    warn("the mixer answered with protocol v%u to a v%u registration", static_cast<unsigned>(accept->version),
         static_cast<unsigned>(o.version));
  }
  if (accept->channels != 2) {
    warn("the mixer announces %u channels; AUDIO is read as stereo", static_cast<unsigned>(accept->channels));
  }

  const auto started = now;
  // Without --seconds the deadline is the clock's maximum, so only a stop signal ends the loop.
  const auto deadline = o.seconds ? started + seconds(*o.seconds) : Clock::time_point::max();
  auto next_ping = started + 1s;
  auto next_progress = started + 1s;

  while (!stopping() && now < deadline) {
    // ping_at_once skips the wait, because the mixer holds audio until the first PING. Otherwise
    // the wait ends at the earliest of the deadline, the next PING and the next progress line.
    if (!ping_at_once) tools::wait_readable(socket.fd(), std::min({deadline, next_ping, next_progress}));
    now = Clock::now();
    receiver.drain(on_datagram);
    // No PING in the last moment: its PONG could not arrive before the report.
    if ((now >= next_ping || ping_at_once) && now < deadline) {
      ping_at_once = false;
      if (auto err = socket.send_to(wire::encode_ping(accept->session), *o.mixer)) {
        warn("sending PING: %s", err->joined().c_str());
      } else {
        ++r.pings;
      }
      // Keeps a one-second rhythm from the schedule, but after a stall waits at least 100 ms
      // instead of sending a burst of late PINGs: due at 5 s, run at 8.2 s, the next is max(6 s,
      // 8.3 s) = 8.3 s.
      next_ping = std::max(next_ping + 1s, now + 100ms);
    }
    // last_pong moves only on a PONG or a new ACCEPT. With the last PONG at 10 s, REGISTER goes
    // out at 13 s and again at 16 s if nothing answers.
    if (now - last_pong >= kPongTimeout && now >= next_register && now < deadline) {
      warn("no PONG from %s for %.0f s; registering \"%s\" again", r.address.c_str(),
           std::chrono::duration<double>(now - last_pong).count(), o.name.c_str());
      if (auto err = socket.send_to(bytes_of(wire::encode_register(o.version, o.name)), *o.mixer)) {
        warn("sending REGISTER: %s", err->joined().c_str());
      }
      registering_again = true;
      next_register = now + kPongTimeout;
    }
    if (now >= next_progress) {
      progress(o.progress, "[%5.0f s] %llu packets, peak %s, %llu pongs for %llu pings", seconds_between(started, now),
               static_cast<unsigned long long>(r.packets), level_text(r.peak).c_str(),
               static_cast<unsigned long long>(r.pongs), static_cast<unsigned long long>(r.pings));
      // The same catch-up rule as for PINGs.
      next_progress = std::max(next_progress + 1s, now + 100ms);
    }
  }
  // What had arrived when the time was up or the stop came still counts.
  now = Clock::now();
  receiver.drain(on_datagram);

  // A BYE that cannot be sent is only warned about; the report is still returned.
  if (auto err = socket.send_to(wire::encode_bye(accept->session), *o.mixer)) {
    warn("sending BYE: %s", err->joined().c_str());
  }
  progress(o.progress, "left session 0x%08x", accept->session);

  // The duration runs from the ACCEPT to the final drain.
  r.duration_s = seconds_between(started, now);
  if (last_packet) r.since_last_packet_s = seconds_between(*last_packet, now);
  recording.finish();
  return {};
}

void listen_multicast(const Options& o, Report& r) {
  static constexpr const char* kBuses[] = {"main", "monitor", "cue"};
  // A bus's code is its position plus 1: main 1, monitor 2, cue 3. The command line allows only
  // these three names.
  const auto code = static_cast<std::uint8_t>(std::find(std::begin(kBuses), std::end(kBuses), o.bus) - kBuses + 1);
  r.multicast = true;
  r.address = o.group->to_string();
  r.bus = o.bus;
  r.sample_rate = o.rate;

  auto socket = open_socket("creating the multicast socket");
  const bool is_group = IN_MULTICAST(ntohl(o.group->addr.sin_addr.s_addr));
  with_context("binding the multicast socket to " + r.address, [&] {
    // Address reuse is set before bind, so several listeners on one host can share the group's
    // port.
    socket.set_reuse_address();
    // A group is joined on its port for any local address; a plain address (a test
    // on one host) is bound as it stands.
    socket.bind(is_group ? net::Endpoint::any(o.group->port()) : *o.group);
  });
  if (is_group) {
    // INADDR_ANY as the interface leaves the kernel to choose which interface joins.
    ip_mreq membership{};
    membership.imr_multiaddr = o.group->addr.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      throw Error::from_os(errno).context("joining the multicast group " + r.address);
    }
  }
  with_context("binding the multicast socket to " + r.address, [&] { socket.set_nonblocking(); });
  socket.request_buffers(4 << 20, 64 << 10);
  Recording recording(o.wav, r);
  // Started at once with --rate, since multicast packets carry no rate.
  recording.start(o.rate);
  Receiver receiver(socket);
  progress(o.progress, "listening on %s for bus %s", r.address.c_str(), o.bus.c_str());

  std::optional<Clock::time_point> last_packet;
  Clock::time_point now = Clock::now();
  auto on_datagram = [&](wire::Bytes d) {
    auto m = wire::decode_multicast_audio(d);
    // Packets that do not decode, or that belong to another bus, count as ignored.
    if (!m || m->bus_code != code) {
      ++r.ignored;
      return;
    }
    // Taken from the first packet kept; later blocks of another size are still counted by heard
    // with their own frames.
    if (r.frames_per_packet == 0) r.frames_per_packet = static_cast<std::uint32_t>(m->samples.size() / 4);
    heard(r, recording, d.size(), m->sequence, m->samples, now, last_packet);
  };

  const auto started = now;
  const auto deadline = o.seconds ? started + seconds(*o.seconds) : Clock::time_point::max();
  auto next_progress = started + 1s;
  while (!stopping() && now < deadline) {
    // No PINGs here, so the wait ends at the deadline or at the next progress line.
    tools::wait_readable(socket.fd(), std::min(deadline, next_progress));
    now = Clock::now();
    receiver.drain(on_datagram);
    if (now >= next_progress) {
      progress(o.progress, "[%5.0f s] %llu packets, %llu lost, peak %s", seconds_between(started, now),
               static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.sequence.missing()),
               level_text(r.peak).c_str());
      next_progress = std::max(next_progress + 1s, now + 100ms);
    }
  }
  now = Clock::now();
  // As in unicast, datagrams queued when the loop ended still count.
  receiver.drain(on_datagram);

  r.duration_s = seconds_between(started, now);
  if (last_packet) r.since_last_packet_s = seconds_between(*last_packet, now);
  recording.finish();
}

}  // namespace vantle::relay
