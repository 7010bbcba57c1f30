/*
 * Rewrites ffmpeg's SDP for publishing: splits it into non-empty lines, rejects an incomplete
 * audio description, then rebuilds it with CRLF endings, the given session name and an optional
 * packet time.
 */
#include "sdp.hpp"

#include <vector>

namespace vantle::egress {

std::optional<std::string> published_sdp(std::string_view raw, const std::string& session_name,
                                         std::optional<int> packet_ms) {
  std::vector<std::string_view> lines;
  while (!raw.empty()) {
    const auto end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    // This way LF and CRLF input both end up with one CRLF per line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
  }
  bool media = false, rtpmap = false;
  for (auto line : lines) {
    media = media || line.starts_with("m=audio ");
    rtpmap = rtpmap || (media && line.starts_with("a=rtpmap:"));
  }
  // The first line must be exactly v=0, and an a=rtpmap must follow an m=audio line; a partly
  // written file fails here.
  if (lines.empty() || lines.front() != "v=0" || !media || !rtpmap) return std::nullopt;

  std::string out;
  bool in_media = false;
  for (auto line : lines) {
    if (line.starts_with("s=")) {
      out += "s=" + session_name + "\r\n";
      continue;
    }
    if (line.starts_with("a=ptime:")) continue;  // ours replaces any
    out.append(line);
    out += "\r\n";
    in_media = in_media || line.starts_with("m=audio ");
    if (in_media && packet_ms && line.starts_with("a=rtpmap:")) out += "a=ptime:" + std::to_string(*packet_ms) + "\r\n";
  }
  return out;
}

}  // namespace vantle::egress
