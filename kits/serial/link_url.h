// SPDX-License-Identifier: MIT
// The network link texts a COM link may hold: "rfc2217://HOST:PORT",
// "telnet://HOST:PORT" and "tcp://HOST:PORT", read once for the network
// line that takes them and for the refusal that says what is wrong with
// one it does not. Private to kits/serial.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

enum class NetScheme : uint8_t { rfc2217, telnet, tcp };

struct NetUrl {
  NetScheme scheme = NetScheme::tcp;
  char host[256] = {};  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 0;
};

// What a link text is.
enum class LinkText : uint8_t {
  url,      // one of the forms, with a host that fits and a port 1..65535
  path,     // no "://" in it: a device path
  bad_url,  // written as a URL ("kind://...") but not one the line takes
};

// Reads `text` (a COM link's target). For url its parts go to `url`; for
// bad_url `why` is given one line saying what is wrong and which form is
// meant. Neither is touched otherwise.
LinkText read_link_url(std::string_view text, NetUrl& url, std::span<char> why);
