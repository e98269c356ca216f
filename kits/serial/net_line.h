// SPDX-License-Identifier: MIT
// Network back-end of the serial port: a line reached over TCP, plain (tcp),
// with telnet negotiation (telnet), or as an RFC 2217 remote serial port
// (rfc2217). It moves data bytes and modem lines only; the rings, counts,
// holds and argument checks belong to the port model above it.
//
// One line at a time, like the port itself. Every operation is
// non-blocking except net_open, whose connect and negotiation are bounded
// (kNetConnectMs). Private to kits/serial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kits/serial/link_url.h"
#include "kits/serial/serial_kit.h"

// What the far end showed of its kind: a telnet server's opening on a tcp
// line, or no telnet command at all on a telnet or rfc2217 line, is a link
// of the wrong kind.
enum class LinkKind : uint8_t { unknown, fits, speaks_telnet, no_telnet };

// Longest a connect plus the first negotiation may take before open fails.
constexpr int kNetConnectMs = 5000;

// Connects and negotiates. `label` names the line in messages (the URL).
// Result 0; -3 when the connection cannot be made (one stderr line naming
// the label and the reason); -7 when an RFC 2217 server refuses the speed.
int16_t net_open(const NetUrl& url, const char* label, int32_t baud, int16_t parity,
                 int16_t stop_bits, int16_t data_bits, bool dtr, bool rts);

// Closes the connection. Safe when not open.
void net_close();

// The socket to poll, or -1 when not open or gone. `events` gets POLLIN, and
// POLLOUT when `want_write`, when the back-end has protocol bytes of its own
// to send, or when data kept from the negotiation waits to be read.
int net_poll_fd(bool want_write, short* events);

// Data kept from the negotiation first; else reads what the socket holds:
// data bytes (telnet commands removed, IAC IAC made one byte) go to `out`,
// at most `room`, and fewer only when the socket is empty; protocol bytes
// are answered inside. Result: data bytes stored (0 when none), or
// -1 when not open or the connection has closed or reset (carrier lost from
// then on).
long net_read(uint8_t* out, std::size_t room);

// Writes data bytes (IAC doubled, CR NUL where the peer is not binary).
// Result: data bytes taken, 0..n (0 when the socket is full), or -1 when the
// connection is gone. A byte taken is on its way: nothing is held back.
long net_write(const uint8_t* data, std::size_t n);

// Bytes written but not yet sent by the kernel (for port_tx_free).
long net_output_queued();

// Modem lines and settings; each is 0, or negative when not open. Over tcp
// and telnet they are accepted and do nothing.
int16_t net_set_dtr(bool on);
int16_t net_set_rts(bool on);
int16_t net_set_flow(bool rts_cts);
// which: 1 receive, 2 transmit, 3 both (RFC 2217 PURGE-DATA).
int16_t net_purge(int16_t which);

// Carrier: while the connection is open (rfc2217: as the server last
// reported DCD). CTS: raised unless an rfc2217 server reported it low.
bool net_carrier();
bool net_cts();

// The COM port the next open is for ("COM2"), to name it in notices.
void net_port_name(const char* name);

// A link of the wrong kind is said once, as soon as it shows, on standard
// error and in the trace ("COM2 -> tcp://HOST:PORT: the far end speaks
// telnet; link it as telnet://HOST:PORT"), and a setting an RFC 2217 server
// kept is said on the screen, unless `quiet`: net_describe then says them
// to its caller.
void net_quiet_notices(bool quiet);
LinkKind net_link_kind();

// What the open line is and what its far end agreed to, one finding at a
// time (port_describe).
void net_describe(PortFindingFn finding);
