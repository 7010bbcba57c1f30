// What vantle-egress runs: the settings an operator gives, and the encoder's command
// line built from them. ffmpeg reads the bus from JACK as a client of its own and
// encodes it; for Icecast it writes the stream to its standard output (this tool is
// the source client), for RTP it sends the packets itself and describes them in an
// SDP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantle::egress {

enum class Kind { kIcecast, kRtp };
enum class Codec { kOpus, kMp3, kL16, kL24 };

struct IcecastSettings {
  std::string host;
  std::uint16_t port = 8000;
  std::string mount;  // starts with "/"
  std::string user = "source";
  std::string password;
  std::string name, description, genre;
};

struct RtpSettings {
  std::string host;  // numeric IPv4, unicast or multicast
  std::uint16_t port = 0;
  std::string sdp_file;
  std::string session_name;
  int packet_ms = 1;  // l16/l24
  int ttl = 16;
};

struct Settings {
  Kind kind = Kind::kIcecast;
  Codec codec = Codec::kOpus;
  std::string bus = "main";
  std::vector<std::string> sources;  // the two JACK output ports encoded, left and right
  std::string client;                // the encoder's JACK client name
  int bitrate_kbps = 128;            // opus and mp3
  std::string encoder = "ffmpeg";
  IcecastSettings icecast;
  RtpSettings rtp;
};

const char* codec_name(Codec codec);
// The HTTP content type of an Icecast stream in `codec`.
const char* content_type(Codec codec);

// The encoder's JACK input ports, left and right.
std::vector<std::string> encoder_inputs(const Settings& settings);

// The encoder's argument vector (program first). For RTP, ffmpeg writes its SDP to
// `raw_sdp_file`, which the caller turns into the published one.
std::vector<std::string> encoder_command(const Settings& settings, const std::string& raw_sdp_file);

// `args` as one line a POSIX shell reads back into the same words.
std::string shell_line(const std::vector<std::string>& args);

}  // namespace vantle::egress
