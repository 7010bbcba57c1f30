// vantle-egress: puts one of the mixer's buses on an Icecast mount or on RTP, with
// ffmpeg as the encoder, and keeps it there.
#include <arpa/inet.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "common/program.hpp"
#include "common/stop.hpp"
#include "encoder.hpp"
#include "supervisor.hpp"
#include "util/udp.hpp"

namespace {

using namespace vantle::egress;
using vantle::tools::usage_error;

constexpr const char* kDescription =
    "vantle-egress: put one of a vantle-mixer's buses on an Icecast 2 mount or on RTP.\n"
    "\n"
    "ffmpeg encodes the bus, reading it from JACK as a client of its own (--client, ports\n"
    "input_1 and input_2), which this program connects to the bus's relay line\n"
    "(MIXER:<bus>_relay_line_1 and _2) or to the ports given with --from, and keeps\n"
    "connected. Whenever the encoder, its connection to Icecast or its JACK server fails,\n"
    "it is started again after 1 s, then 2, 4, 8 and at most 10 s while failures repeat.\n"
    "SIGINT or SIGTERM stops the encoder and ends the program with status 0.\n";

constexpr const char* kIcecastHelp =
    "Publish the bus as Ogg/Opus (or MP3) on an Icecast 2 mount. This program is the\n"
    "source client: the password is read from --password-file (its first line), the\n"
    "variable VANTLE_EGRESS_PASSWORD or the credential \"password\" of a systemd unit\n"
    "(LoadCredential=), and never appears on a command line.\n";

constexpr const char* kRtpHelp =
    "Send the bus as RTP (24- or 16-bit linear at 48 kHz in packets of --packet-ms, or\n"
    "Opus in 20 ms packets) to a unicast or multicast address, and write an SDP file that\n"
    "receivers open (ffplay FILE.sdp, VLC, GStreamer's sdpdemux, studio devices).\n";

// add_common binds this one object to both subcommands; since exactly one of them is parsed, only
// its values land here.
struct Common {
  std::string bus = "main", mixer = "vantle-mixer", from, client, encoder = "ffmpeg";
  int bitrate = 128;
  bool print = false, quiet = false;
};

void add_common(CLI::App& app, Common& c) {
  app.add_option("--bus", c.bus, "The bus to encode: main, monitor or cue (default main)")
      ->type_name("BUS")
      ->check(CLI::IsMember({"main", "monitor", "cue"}));
  app.add_option("--mixer", c.mixer, "The mixer's JACK client name (default vantle-mixer)")->type_name("NAME");
  app.add_option("--from", c.from, "Encode these two JACK output ports instead of the bus's relay line")
      ->type_name("PORT,PORT");
  app.add_option("--client", c.client, "The encoder's JACK client name (default vantle-egress-BUS)")->type_name("NAME");
  app.add_option("--bitrate", c.bitrate, "Opus or MP3 bit rate in kbit/s (default 128)")->type_name("KBPS");
  app.add_option("--encoder", c.encoder, "The ffmpeg program to run (default ffmpeg)")->type_name("PATH");
  app.add_flag("--print", c.print, "Print the encoder's command line and exit");
  app.add_flag("-q,--quiet", c.quiet, "Only warnings and errors");
}

// True for any byte below 0x20 or DEL; the names and texts checked with it end up in JACK port
// names, header lines sent to the server or the SDP file, each of which must stay one line.
bool has_control_characters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "http://HOST[:PORT][/]" into host and port.
std::optional<std::string> parse_server(const std::string& url, IcecastSettings& out) {
  const std::string scheme = "http://";
  if (url.rfind("https://", 0) == 0) return "--server: https is not spoken here; give the server's http:// address";
  if (url.rfind(scheme, 0) != 0) return "--server wants http://HOST[:PORT], got '" + url + "'";
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) {
    return "--server wants http://HOST[:PORT] (the mount goes in --mount, the password in --password-file), got '" +
           url + "'";
  }
  std::string host = rest;
  std::string port;
  // A bracketed IPv6 literal, whose own colons must not be split on; anything after ']' must be
  // ':' and a port.
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
    const auto close = rest.find(']');
    if (close == std::string::npos) return "--server: unclosed '[' in '" + url + "'";
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "--server wants http://HOST[:PORT], got '" + url + "'";
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || has_control_characters(host)) return "--server: no host in '" + url + "'";
  if (!port.empty() || rest.back() == ':') {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
      return "--server: the port must be 1 to 65535, got '" + port + "'";
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = host;
  return std::nullopt;
}

// The first line of `file`, which must have one.
std::optional<std::string> first_line(const std::string& option, const std::string& file, std::string& out) {
  // Only the first line counts; a trailing CR from a file with CRLF endings is dropped so it does
  // not become part of the password.
  std::ifstream in(file);
  if (!in) return option + ": cannot read '" + file + "'";
  std::getline(in, out);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (out.empty()) return option + ": '" + file + "' has no password on its first line";
  return std::nullopt;
}

// The source password: --password-file, else VANTLE_EGRESS_PASSWORD, else the
// credential "password" a systemd unit hands over (LoadCredential=).
std::optional<std::string> read_password(const std::string& file, std::string& out) {
  if (!file.empty()) return first_line("--password-file", file, out);
  if (const char* env = std::getenv("VANTLE_EGRESS_PASSWORD"); env != nullptr && *env != '\0') {
    out = env;
    return std::nullopt;
  }
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && *credentials != '\0') {
    const std::string credential = std::string(credentials) + "/password";
    // The credential is used only when its file exists and is non-empty; otherwise the search ends
    // with the general message below.
    if (std::ifstream probe(credential); probe && probe.peek() != std::ifstream::traits_type::eof()) {
      return first_line("the credential", credential, out);
    }
  }
  return "no source password: give --password-file FILE or set VANTLE_EGRESS_PASSWORD";
}

}  // namespace

int main(int argc, char** argv) {
  vantle::tools::set_program_name("vantle-egress");
  CLI::App app{kDescription, "vantle-egress"};
  // set_help_flag() without a name removes the per-command help flag, and -h/--help becomes the
  // help-all flag, which prints both subcommands' options.
  app.require_subcommand(1);
  // One help with every subcommand's options: there are only two.
  app.set_help_flag();
  app.set_help_all_flag("-h,--help", "Print this help message and exit");

  Common common;
  std::string server, mount, user = "source", password_file, ice_name, ice_description, ice_genre;
  std::string icecast_codec = "opus";
  auto* icecast = app.add_subcommand("icecast", "Publish the bus on an Icecast 2 mount");
  icecast->footer(kIcecastHelp);
  add_common(*icecast, common);
  icecast->add_option("--server", server, "The Icecast server, http://HOST[:PORT] (port 8000 when left out)")
      ->type_name("URL")
      ->required();
  icecast->add_option("--mount", mount, "The mount point, for example /main.opus")->type_name("/PATH")->required();
  icecast->add_option("--user", user, "Source user (default source)")->type_name("NAME");
  icecast->add_option("--password-file", password_file, "File whose first line is the source password")
      ->type_name("FILE");
  icecast->add_option("--codec", icecast_codec, "opus (Ogg/Opus, default) or mp3")
      ->type_name("CODEC")
      ->check(CLI::IsMember({"opus", "mp3"}));
  icecast->add_option("--name", ice_name, "The stream's name for listeners")->type_name("TEXT");
  icecast->add_option("--description", ice_description, "The stream's description")->type_name("TEXT");
  icecast->add_option("--genre", ice_genre, "The stream's genre")->type_name("TEXT");

  std::string to, rtp_codec = "l24", sdp, session_name;
  int packet_ms = 1, ttl = 16;
  auto* rtp = app.add_subcommand("rtp", "Send the bus as RTP, described by an SDP file");
  rtp->footer(kRtpHelp);
  add_common(*rtp, common);
  rtp->add_option("--to", to, "Destination address, unicast or multicast IPv4")->type_name("HOST:PORT")->required();
  rtp->add_option("--codec", rtp_codec, "l24 (default), l16 or opus")
      ->type_name("CODEC")
      ->check(CLI::IsMember({"l24", "l16", "opus"}));
  rtp->add_option("--sdp", sdp, "Where the SDP file is written (default CLIENT.sdp here)")->type_name("FILE");
  auto* packet_opt =
      rtp->add_option("--packet-ms", packet_ms, "Packet time of l24/l16 in ms (default 1)")->type_name("MS");
  rtp->add_option("--ttl", ttl, "Multicast TTL, 1 to 255 (default 16)")->type_name("N")->check(CLI::Range(1, 255));
  rtp->add_option("--name", session_name, "The session's name in the SDP file (default vantle-mixer BUS)")
      ->type_name("TEXT");

  // Help requests exit through CLI11's own printing and status; any other parse error goes to
  // usage_error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  Settings s;
  // require_subcommand(1) leaves exactly one subcommand parsed, so anything but icecast is rtp.
  s.kind = icecast->parsed() ? Kind::kIcecast : Kind::kRtp;
  s.bus = common.bus;
  s.encoder = common.encoder;
  s.client = common.client.empty() ? "vantle-egress-" + common.bus : common.client;
  // The client name becomes the prefix of the encoder's ports ("vantle-egress-main:input_1"),
  // hence no ':'.
  if (s.client.size() > 60 || s.client.find(':') != std::string::npos || has_control_characters(s.client)) {
    return usage_error("--client: a JACK client name of at most 60 characters without ':', got '" + s.client + "'");
  }
  if (common.from.empty()) {
    s.sources = {common.mixer + ":" + common.bus + "_relay_line_1", common.mixer + ":" + common.bus + "_relay_line_2"};
  } else {
    // Splits at the first comma: "a:out_l,b:out_r" gives two ports. A single port leaves the
    // second empty, without ':', and a third port leaves a comma in the second; the loop rejects
    // both.
    const auto comma = common.from.find(',');
    s.sources = {common.from.substr(0, comma), comma == std::string::npos ? "" : common.from.substr(comma + 1)};
    for (const auto& port : s.sources) {
      if (port.find(':') == std::string::npos || port.find(',') != std::string::npos || has_control_characters(port)) {
        return usage_error("--from wants two full JACK port names, CLIENT:PORT,CLIENT:PORT; got '" + common.from + "'");
      }
    }
  }

  if (s.kind == Kind::kIcecast) {
    s.codec = icecast_codec == "mp3" ? Codec::kMp3 : Codec::kOpus;
    if (auto problem = parse_server(server, s.icecast)) return usage_error(*problem);
    // The mount goes verbatim into the request line "PUT <mount> HTTP/1.1", so whitespace, control
    // characters and the URL-special '?', '#' and '%' are refused.
    if (mount.size() < 2 || mount.front() != '/' || mount.size() > 255 ||
        mount.find_first_of(" \t?#%") != std::string::npos || has_control_characters(mount)) {
      return usage_error("--mount wants a path such as /main.opus (no spaces, '?', '#' or '%'), got '" + mount + "'");
    }
    s.icecast.mount = mount;
    s.icecast.user = user;
    for (const auto* text : {&user, &ice_name, &ice_description, &ice_genre}) {
      if (has_control_characters(*text)) return usage_error("the texts sent to the server must be one line each");
    }
    // The user is joined to the password with ':' for Basic authentication, so a ':' in the user
    // would shift where the server splits them.
    if (user.empty() || user.find(':') != std::string::npos) return usage_error("--user must be a name without ':'");
    s.icecast.name = ice_name;
    s.icecast.description = ice_description;
    s.icecast.genre = ice_genre;
    // --print contacts no server, so it works with no password source at all.
    if (!common.print) {
      if (auto problem = read_password(password_file, s.icecast.password)) return usage_error(*problem);
    }
  } else {
    s.codec = rtp_codec == "opus" ? Codec::kOpus : rtp_codec == "l16" ? Codec::kL16 : Codec::kL24;
    const auto host_port = vantle::net::split_host_port(to);
    in_addr address{};
    if (!host_port || ::inet_pton(AF_INET, host_port->first.c_str(), &address) != 1) {
      return usage_error("--to wants a numeric IPv4 address and a port, A.B.C.D:PORT, got '" + to + "'");
    }
    s.rtp.host = host_port->first;
    s.rtp.port = host_port->second;
    s.rtp.ttl = ttl;
    // A packet must fit in one datagram of an ordinary network (1500 bytes).
    const int max_ms = s.codec == Codec::kL16 ? 7 : 5;
    // count() tells an explicit --packet-ms from the default, which opus does not use.
    if (s.codec == Codec::kOpus && packet_opt->count() > 0) return usage_error("--packet-ms applies to l24 and l16");
    // Per millisecond of 48 kHz stereo, l24 carries 48 × 2 × 3 = 288 bytes and l16 192. That makes
    // 5 ms of l24 1440 bytes and 7 ms of l16 1344, which with 40 bytes of IPv4, UDP and RTP
    // headers stay within 1500, while one millisecond more (1728 or 1536) would not.
    if (s.codec != Codec::kOpus && (packet_ms < 1 || packet_ms > max_ms)) {
      return usage_error("--packet-ms for " + rtp_codec + " is 1 to " + std::to_string(max_ms) + ", got " +
                         std::to_string(packet_ms));
    }
    s.rtp.packet_ms = packet_ms;
    s.rtp.sdp_file = sdp.empty() ? s.client + ".sdp" : sdp;
    // Without --from the default names the bus ("vantle-mixer main"); ports given with --from need
    // not be a bus's, so the client name is used instead.
    s.rtp.session_name = session_name.empty() ? "vantle-mixer " + (common.from.empty() ? s.bus : s.client)
                                              : session_name;
    if (has_control_characters(s.rtp.session_name)) return usage_error("--name must be one line");
  }
  const bool lossy = s.codec == Codec::kOpus || s.codec == Codec::kMp3;
  // Linear l16 and l24 take no bit rate, so only opus (6 to 510) and mp3 (32 to 320) are checked.
  const int low = s.codec == Codec::kMp3 ? 32 : 6, high = s.codec == Codec::kMp3 ? 320 : 510;
  if (lossy && (common.bitrate < low || common.bitrate > high)) {
    return usage_error("--bitrate for " + std::string(codec_name(s.codec)) + " is " + std::to_string(low) + " to " +
                       std::to_string(high) + " kbit/s, got " + std::to_string(common.bitrate));
  }
  s.bitrate_kbps = common.bitrate;

  // Coming after every check, --print shows the command a real run with these options would start;
  // for Icecast the SDP argument is unused, hence the empty string.
  if (common.print) {
    std::cout << shell_line(encoder_command(s, s.kind == Kind::kRtp ? s.rtp.sdp_file : "")) << '\n';
    return 0;
  }
  // The encoder and JACK's tools must find the server that runs, never start one.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  vantle::tools::install_stop_signals();
  // The settings move into the supervisor, whose result is the exit status.
  Supervisor supervisor(std::move(s), common.quiet);
  return supervisor.run();
}
