#include "encoder.hpp"

#include <string_view>

namespace vantle::egress {

const char* codec_name(Codec codec) {
  switch (codec) {
    case Codec::kOpus: return "opus";
    case Codec::kMp3: return "mp3";
    case Codec::kL16: return "l16";
    case Codec::kL24: return "l24";
  }
  return "?";
}

const char* content_type(Codec codec) { return codec == Codec::kMp3 ? "audio/mpeg" : "audio/ogg"; }

std::vector<std::string> encoder_inputs(const Settings& settings) {
  return {settings.client + ":input_1", settings.client + ":input_2"};
}

std::vector<std::string> encoder_command(const Settings& settings, const std::string& raw_sdp_file) {
  // Warnings and errors only, no progress line; never reads the terminal.
  std::vector<std::string> args = {settings.encoder, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "warning",
                                   "-f", "jack", "-channels", "2", "-i", settings.client};
  const std::string bitrate = std::to_string(settings.bitrate_kbps) + "k";
  // At 48 kHz, and timed by the count of samples rather than by the wall clock the JACK
  // input stamps each period with: Ogg granules and RTP timestamps must advance by
  // exactly the audio they carry, or receivers see jumps at every scheduling hiccup.
  // Linear RTP also leaves in packets of exactly the packet time whatever JACK's
  // period: its receivers expect every packet to be the same length.
  std::string filters = "aresample=48000";
  const bool linear = settings.codec == Codec::kL16 || settings.codec == Codec::kL24;
  if (settings.kind == Kind::kRtp && linear) {
    filters += ",asetnsamples=n=" + std::to_string(48 * settings.rtp.packet_ms) + ":p=0";
  }
  filters += ",asetpts=N/SR/TB";
  args.push_back("-af");
  args.push_back(filters);
  auto add = [&args](std::initializer_list<std::string_view> words) {
    for (auto w : words) args.emplace_back(w);
  };
  if (settings.kind == Kind::kIcecast) {
    if (settings.codec == Codec::kMp3) {
      // No ID3 tag and no Xing frame: a live stream has no length to announce.
      add({"-c:a", "libmp3lame", "-b:a", bitrate, "-f", "mp3", "-id3v2_version", "0", "-write_xing", "0"});
    } else {
      // Ogg pages of 100 ms instead of the muxer's 1 s: listeners hear a tenth as late
      // for about 2 kbit/s of page headers.
      add({"-c:a", "libopus", "-b:a", bitrate, "-application", "audio", "-frame_duration", "20", "-f", "ogg",
           "-page_duration", "100000"});
    }
    // Every packet goes down the pipe at once rather than when ffmpeg's buffer fills.
    add({"-flush_packets", "1", "pipe:1"});
    return args;
  }
  if (settings.codec == Codec::kOpus) {
    add({"-c:a", "libopus", "-b:a", bitrate, "-application", "audio", "-frame_duration", "20"});
  } else {
    add({"-c:a", settings.codec == Codec::kL16 ? "pcm_s16be" : "pcm_s24be"});
  }
  add({"-f", "rtp", "-sdp_file", raw_sdp_file});
  args.push_back("rtp://" + settings.rtp.host + ":" + std::to_string(settings.rtp.port) +
                 "?ttl=" + std::to_string(settings.rtp.ttl));
  return args;
}

std::string shell_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./:=,+@%") == std::string::npos;
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace vantle::egress
