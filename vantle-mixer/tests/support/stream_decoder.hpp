// A listener of a network stream in end-to-end tests: ffmpeg pulls an Icecast mount or
// receives the RTP an SDP file describes, and decodes a few seconds of it into samples.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantle::test {

struct DecodedStream {
  static constexpr double kRate = 48000;

  std::vector<float> left, right;  // 48 kHz
  std::string error;               // why nothing (or too little) was decoded; empty when it worked

  bool ok() const { return error.empty(); }
  double seconds() const { return static_cast<double>(left.size()) / kRate; }
  // The last `seconds` of a side (all of it when shorter).
  std::span<const float> tail(int side, double seconds) const;
};

// Decodes `seconds` of `source`, a URL or an SDP file (whose name ends in ".sdp"), as
// stereo float at 48 kHz. `format` names the container when the first bytes cannot
// tell it quickly: ffmpeg takes 128 kB (8 s at 128 kbit/s) to be sure of MP3 joined
// in the middle of a frame. Gives up after `limit`; a run that ends with an error or
// decodes less than half of `seconds` is a failure, its error ffmpeg's last lines.
DecodedStream decode_stream(const std::string& source, double seconds, const std::string& format = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

// An even UDP port, free like its odd neighbour: RTP goes to the one, RTCP to the other.
std::uint16_t free_rtp_port();

// 20 log10(amplitude): a peak level in dBFS.
double dbfs(double amplitude);

}  // namespace vantle::test
