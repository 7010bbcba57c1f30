/*
 * Runs ffmpeg as a child process that writes the decoded stream to stdout as raw interleaved
 * little-endian float pairs. It splits those pairs into left and right vectors, then judges the
 * run from ffmpeg's exit status and how much audio came out. A failure reason carries ffmpeg's
 * last stderr lines. Also picks UDP port pairs for RTP and converts amplitudes to dBFS.
 */
#include "support/stream_decoder.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "support/control_client.hpp"
#include "support/process.hpp"
#include "util/udp.hpp"

namespace vantle::test {

std::span<const float> DecodedStream::tail(int side, double seconds) const {
  const auto& samples = side == 0 ? left : right;
  // The count truncates: 0.5 s at 48 kHz is 24000 samples.
  const auto wanted = static_cast<std::size_t>(seconds * kRate);
  const auto count = std::min(wanted, samples.size());
  // When fewer samples exist than wanted, count equals size and the whole side is returned.
  return std::span<const float>(samples).subspan(samples.size() - count, count);
}

DecodedStream decode_stream(const std::string& source, double seconds, const std::string& format,
                            std::chrono::milliseconds limit) {
  std::ostringstream duration;
  duration << seconds;
  ProcessOptions options;
  options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning"};
  // ffmpeg only opens the file, udp and rtp protocols an SDP refers to when they are whitelisted.
  // The size check rejects a name that is only ".sdp".
  if (source.size() > 4 && source.compare(source.size() - 4, 4, ".sdp") == 0) {
    options.argv.insert(options.argv.end(), {"-protocol_whitelist", "file,udp,rtp"});
  }
  // A "-f" placed before "-i" forces the input container instead of letting ffmpeg probe it.
  if (!format.empty()) options.argv.insert(options.argv.end(), {"-f", format});
  // "-t" stops after the requested duration. The output options ask for two channels at 48 kHz as
  // raw f32le on stdout ("-").
  options.argv.insert(options.argv.end(),
                      {"-i", source, "-t", duration.str(), "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  const auto result = Process::run(std::move(options), limit);

  DecodedStream decoded;
  // Each frame is two floats, 8 bytes; a trailing partial frame is dropped.
  const std::size_t frames = result.out.size() / (2 * sizeof(float));
  decoded.left.resize(frames);
  decoded.right.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float pair[2];
    // memcpy reads from the byte buffer without relying on its alignment for float.
    std::memcpy(pair, result.out.data() + i * sizeof pair, sizeof pair);
    decoded.left[i] = pair[0];
    decoded.right[i] = pair[1];
  }
  // Appends at most the last five stderr lines, each on its own indented line.
  const auto why = [&](const std::string& what) {
    auto lines = lines_of(result.err);
    std::string last;
    for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) last += "\n  " + lines[i];
    return "ffmpeg decoding " + source + ": " + what + last;
  };
  // This status is taken to mean the process was killed for running past `limit`; the message
  // still reports how much was decoded before that.
  if (result.status == 128 + SIGKILL) {
    decoded.error = why("no end within " + std::to_string(limit.count()) + " ms, " +
                        std::to_string(decoded.seconds()) + " s decoded");
  } else if (result.status != 0) {
    decoded.error = why("exit status " + std::to_string(result.status));
  } else if (decoded.seconds() < seconds / 2) {
    decoded.error = why("only " + std::to_string(decoded.seconds()) + " s decoded");
  }
  return decoded;
}

std::uint16_t free_rtp_port() {
  for (;;) {
    // Draws candidates until one is even and below 65534, so that port + 1 is a valid port, and
    // neither it nor its neighbour is bound.
    const auto port = free_udp_port();
    if (port % 2 == 0 && port < 65534 && !net::address_in_use(net::Endpoint::any(port)) &&
        !net::address_in_use(net::Endpoint::any(static_cast<std::uint16_t>(port + 1)))) {
      return port;
    }
  }
}

// An amplitude of 1 is 0 dBFS, 0.5 is about -6.02, and 0 gives negative infinity.
double dbfs(double amplitude) { return 20 * std::log10(amplitude); }

}  // namespace vantle::test
