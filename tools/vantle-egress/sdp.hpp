// The SDP file that tells receivers what the RTP stream is. ffmpeg writes the part it
// knows (addresses, payload type, codec, rate, channels); the session's name and, for
// linear audio, the packet time are added here, since receivers of studio audio
// look for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::egress {

// `raw` (ffmpeg's description) with its "s=" line set to `session_name` and, when
// `packet_ms` is given, an "a=ptime" line after the media's "a=rtpmap". Lines end in
// CRLF as the format wants, whatever `raw` used. nullopt when `raw` describes no audio
// (a file ffmpeg has not finished writing).
std::optional<std::string> published_sdp(std::string_view raw, const std::string& session_name,
                                         std::optional<int> packet_ms);

}  // namespace vantle::egress
