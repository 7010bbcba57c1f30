#include "protocol/token.hpp"

#include <cerrno>
#include <cstdint>

#include "util/error.hpp"
#include "util/files.hpp"

namespace vantle::protocol {

namespace {

// A token file holds one line; anything this large is not one.
constexpr std::uintmax_t kMaxTokenFileBytes = 64 * 1024;

}  // namespace

std::string read_token_file(const std::filesystem::path& file) {
  return with_context("reading control token file " + file.string(), [&] {
    auto content = files::read_state_file(file, kMaxTokenFileBytes);
    if (!content) throw Error::from_os(ENOENT);
    std::string line = content->substr(0, content->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw Error("its first line is empty; the token is the first line");
    return line;
  });
}

ControlToken::ControlToken(std::string secret) : secret_(std::move(secret)) {
  if (secret_.empty()) throw Error("an empty control token");
}

bool ControlToken::matches(std::string_view candidate) const {
  // The secret is walked modulo its length, as often as the candidate is long, and
  // the differences are gathered without a branch; the lengths' difference joins
  // them, so a guess of the wrong length fails after the same work as any other.
  const std::size_t length = secret_.size();
  std::size_t difference = candidate.size() ^ length;
  volatile std::uint8_t bytes = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    bytes = static_cast<std::uint8_t>(bytes | (static_cast<std::uint8_t>(candidate[i]) ^
                                               static_cast<std::uint8_t>(secret_[i % length])));
  }
  difference |= bytes;
  return difference == 0;
}

}  // namespace vantle::protocol
