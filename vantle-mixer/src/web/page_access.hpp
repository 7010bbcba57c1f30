// Who may see and who may change the mixer through its page. With a control token,
// only a browser that logged in with it (a session cookie) or a client that sends it
// as a bearer token; without one, anybody who reaches the page may look, and may
// change things only when the page listens on loopback alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/token.hpp"

namespace vantle::web {

struct Access {
  bool see = false;
  bool change = false;
};

// The parts of a request the decision looks at.
struct Credentials {
  std::string_view authorization;  // "Authorization" header, may be empty
  std::string_view cookie;         // "Cookie" header, may be empty
};

class PageAccess {
 public:
  static constexpr std::string_view kCookieName = "vantle_page";

  // `loopback`: the page's bind address is a loopback address.
  PageAccess(std::shared_ptr<const protocol::ControlToken> token, bool loopback);

  Access decide(const Credentials& credentials) const;
  bool token_required() const { return token_ != nullptr; }

  // Whether a login form's `candidate` is the token (constant time).
  bool token_matches(std::string_view candidate) const;
  // The cookie a browser gets after a good login; stands for the token without being it.
  std::string session_cookie() const;

 private:
  std::shared_ptr<const protocol::ControlToken> token_;
  bool loopback_;
};

// The value of cookie `name` in a "Cookie" header, if present.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Whether `text` (no brackets) is a loopback address literal: 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view text);
// Whether `text` is an IPv4 or IPv6 address literal.
bool is_address_literal(std::string_view text);

}  // namespace vantle::web
