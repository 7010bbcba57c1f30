// The shared secret of an authenticated control plane: read once from the file the
// operator names, and compared with what a request carries without letting the
// comparison's timing tell an attacker how much of a guess was right.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantle::protocol {

// The member of a request that carries the token.
inline constexpr const char* kTokenMember = "token";

// The first line of `file` without its line ending ("\n" or "\r\n"). Throws Error
// with the context "reading control token file {}" when the file is missing,
// unreadable, not UTF-8 (no JSON string could carry it) or its first line is empty:
// an operator who asked for a token never gets a control plane without one.
std::string read_token_file(const std::filesystem::path& file);

class ControlToken {
 public:
  // `secret` is not empty.
  explicit ControlToken(std::string secret);

  // Whether `candidate` is the secret. Its time depends on the candidate's length
  // only: every byte is looked at, whatever the first difference.
  bool matches(std::string_view candidate) const;

  // The secret itself, for the mixer's own clients of its control plane (the
  // operator's page), which must carry it like any other.
  const std::string& secret() const { return secret_; }

 private:
  std::string secret_;
};

}  // namespace vantle::protocol
