// SPDX-License-Identifier: MIT
// The network link texts (see link_url.h).
#include "kits/serial/link_url.h"

#include <cstdio>
#include <cstring>

namespace {

struct SchemeName {
  std::string_view name;
  NetScheme scheme;
};
constexpr SchemeName kSchemes[] = {
    {"rfc2217", NetScheme::rfc2217}, {"telnet", NetScheme::telnet}, {"tcp", NetScheme::tcp}};

constexpr const char* kOtherFault = "the host or port is not one the line takes";

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_' || c == '%';
}

// HOST:PORT or [IPV6]:PORT into `u`: nullptr, or what is wrong with it.
// The faults a person can mend by reading are named first; the rest (a
// character no host has, a name too long, brackets round no IPv6 address)
// share one text.
const char* read_host_port(std::string_view rest, NetUrl& u) {
  if (rest.empty() || rest.starts_with(':')) return "no host";
  std::string_view host;
  std::size_t colon = 0;
  bool shaped = true;  // brackets exactly round an IPv6 address, and the port's colon after them
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "no ] after the IPv6 address";
    host = rest.substr(1, close - 1);
    colon = rest.find(':', close);
    if (colon == std::string_view::npos) return "no port";
    shaped = colon == close + 1 && host.find(':') != std::string_view::npos;
  } else {
    colon = rest.find(':');
    if (colon == std::string_view::npos) return "no port";
    if (rest.find(':', colon + 1) != std::string_view::npos) {
      return "an IPv6 address goes in brackets, [ADDRESS]:PORT";
    }
    host = rest.substr(0, colon);
  }
  const std::string_view digits = rest.substr(colon + 1);
  if (digits.empty()) return "no port";
  uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "the port is a number from 1 to 65535";
    if (port <= 65535) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return "the port is a number from 1 to 65535";
  if (!shaped || digits.size() > 5 || host.empty() || host.size() >= sizeof u.host) {
    return kOtherFault;
  }
  for (const char c : host) {
    if (!host_character(c)) return kOtherFault;
  }
  std::memcpy(u.host, host.data(), host.size());
  u.port = static_cast<uint16_t>(port);
  return nullptr;
}

}  // namespace

LinkText read_link_url(std::string_view text, NetUrl& url, std::span<char> why) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return LinkText::path;
  const std::string_view name = text.substr(0, sep);
  const SchemeName* kind = nullptr;
  for (const SchemeName& s : kSchemes) {
    if (s.name == name) kind = &s;
  }
  if (kind == nullptr) {
    std::snprintf(why.data(), why.size(),
                  "not a link kind the line takes; the forms are "
                  "telnet://HOST:PORT, tcp://HOST:PORT and rfc2217://HOST:PORT");
    return LinkText::bad_url;
  }
  NetUrl u;
  u.scheme = kind->scheme;
  if (const char* fault = read_host_port(text.substr(sep + 3), u)) {
    std::snprintf(why.data(), why.size(), "%s; the form is %.*s://HOST:PORT", fault,
                  static_cast<int>(name.size()), name.data());
    return LinkText::bad_url;
  }
  url = u;
  return LinkText::url;
}
