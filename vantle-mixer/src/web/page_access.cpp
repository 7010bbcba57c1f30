/*
 * Decides what a request may do from its Authorization and Cookie headers. With a token, a
 * matching bearer token or a cookie equal to the per-process session key grants both seeing and
 * changing; anything else grants nothing. Without a token, every request may see, and may change
 * only when the page is bound to loopback.
 */
#include "web/page_access.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <random>

namespace vantle::web {

namespace {

// One per process: a browser stays logged in across reloads of the configuration.
const protocol::ControlToken& session_key() {
  // Built once, on first use, from 8 random words printed as 8 hex digits each, 64 characters in
  // all. It changes only when the process restarts, which logs every browser out.
  static const protocol::ControlToken key = [] {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 8; ++i) {
      char word[9];
      std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
      text += word;
    }
    return protocol::ControlToken(text);
  }();
  return key;
}

// Trims only spaces and tabs, the optional white space around header parts.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

PageAccess::PageAccess(std::shared_ptr<const protocol::ControlToken> token, bool loopback)
    : token_(std::move(token)), loopback_(loopback) {}

Access PageAccess::decide(const Credentials& credentials) const {
  if (!token_) return Access{true, loopback_};
  constexpr std::string_view kBearer = "Bearer ";
  if (credentials.authorization.starts_with(kBearer) &&
      token_->matches(trim(credentials.authorization.substr(kBearer.size())))) {
    return Access{true, true};
  }
  if (auto cookie = cookie_value(credentials.cookie, kCookieName); cookie && session_key().matches(*cookie)) {
    return Access{true, true};
  }
  return Access{};
}

bool PageAccess::token_matches(std::string_view candidate) const { return token_ && token_->matches(candidate); }

std::string PageAccess::session_cookie() const { return session_key().secret(); }

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  // Pairs are split on ';' and trimmed: in "a=1; b=2", the name "b" gives "2". A pair without '='
  // is skipped, and the first match wins.
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

bool is_address_literal(std::string_view text) {
  // Copied to get the terminating NUL that inet_pton needs; scratch is large enough for either
  // address family.
  const std::string copy(text);
  std::array<unsigned char, sizeof(in6_addr)> scratch{};
  return ::inet_pton(AF_INET, copy.c_str(), scratch.data()) == 1 || ::inet_pton(AF_INET6, copy.c_str(), scratch.data()) == 1;
}

bool is_loopback_address(std::string_view text) {
  const std::string copy(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace vantle::web
