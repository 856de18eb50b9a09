#include "core/net/address.h"

#include <algorithm>

namespace nolvane::core::net {

namespace {

bool all_of(std::string_view text, bool (*ok)(char)) { return std::all_of(text.begin(), text.end(), ok); }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool visible(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

expected<AddressParts, std::string> split_address(std::string_view address) {
  AddressParts parts;
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return unexpected(std::string("the address has no scheme"));
  parts.scheme = address.substr(0, scheme_end);
  std::string_view rest = address.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return unexpected(std::string("the address names a user"));
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("the address has a broken host"));
    parts.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return unexpected(std::string("the address has a broken host"));
      port = after.substr(1);
    }
    if (parts.host.empty() || !all_of(parts.host, ipv6_char)) {
      return unexpected(std::string("the address has a broken host"));
    }
  } else {
    const auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (parts.host.empty()) return unexpected(std::string("the address has no host"));
    if (!all_of(parts.host, host_char)) return unexpected(std::string("the address has a broken host"));
  }
  if (!port.empty() || authority.ends_with(':')) {
    if (port.empty() || port.size() > 5 || !all_of(port, digit) || std::stoul(std::string(port)) > 65535) {
      return unexpected(std::string("the address has a broken port"));
    }
  }
  parts.port = port;
  parts.host_and_port = authority;
  if (target.find('#') != std::string_view::npos)
    return unexpected(std::string("the address has a fragment"));
  if (!all_of(target, visible))
    return unexpected(std::string("the address holds blanks or other invisible characters"));
  parts.target = target.empty() ? "/" : std::string(target);
  if (parts.target.starts_with('?')) parts.target = "/" + parts.target;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !all_of(part, digit) || std::stoi(std::string(part)) > 255)
      return false;
    ++count;
    if (dot == host.size()) break;
    at = dot + 1;
  }
  return count == 4;
}

}  // namespace nolvane::core::net
