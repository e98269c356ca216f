// SPDX-License-Identifier: MIT
// The line: a pseudo-terminal whose slave is linked as COM<n> in a
// directory, so that a program opening COM<n> there talks to hostsim; or,
// with --listen, a TCP connection accepted on a loopback or other local
// address, plain or with telnet negotiation.
//
// Neither has DTR or carrier: the program closing the slave (or the
// connection) is the modem's hang-up, and hostsim closing the master (the
// connection) is a dropped line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kits/serial/telnet_codec.h"

// Results of the line operations.
enum LineResult : int {
  kLineOk = 0,
  kLineTimeout = 1,
  kLineHungUp = -1,   // the program closed the port, or the line was dropped
  kLineStopped = -2,  // hostsim was asked to stop (SIGINT, SIGTERM, SIGHUP)
};

struct PtyLine {
  int master = -1;
  std::string slave_name;  // /dev/pts/N
  std::string link_path;   // DIR/COM<n>
  std::string pending;     // received bytes not yet consumed
  bool used = false;       // something was received since the line opened
  bool hung_up = false;    // the slave was closed (or the master dropped)
  int stop_fd = -1;        // readable once hostsim is to stop
  // Faults: noise after line ends, a drop after so many bytes sent.
  uint32_t noise_percent = 0;
  uint64_t noise_state = 1;
  int64_t drop_after_bytes = -1;
  int64_t bytes_sent = 0;
  // Called when "+++" and a second of silence arrive while online; returns
  // kLineOk to go on (ATO) or kLineHungUp to end the call (ATH).
  int (*escape_handler)(PtyLine&) = nullptr;
  bool online = false;
  // While on line: line_read_line echoes each character it takes.
  bool echo = false;
  // Over the network: the listening socket, and the connection in `master`.
  int listen_fd = -1;
  bool telnet = false;
  TelnetCodec codec;
};

// Listens on `host`:`port` (port 0: any free one), speaking telnet when
// `telnet`. Returns the port listened on, or -1 with a message on standard
// error. The line has no connection until line_accept.
int line_listen(PtyLine& line, const std::string& host, uint16_t port, bool telnet);

// Waits for the next connection, closing the one before. kLineOk or
// kLineStopped.
int line_accept(PtyLine& line);

// Opens a fresh pseudo-terminal in raw mode and links its slave as
// `link_path` (replacing an existing link atomically; a file that is not a
// symbolic link is left alone and refused). Returns 0, or -1 with a message
// on standard error.
int line_open(PtyLine& line, const std::string& link_path);

// Closes the master and removes the link.
void line_close(PtyLine& line);

// Lets `ms` pass while what arrives is kept in `pending`: bytes already
// sent reach the far end before the line goes dead.
void line_settle(PtyLine& line, int ms);

// Drops the line: after half a second, in which what was sent reaches the
// far end, the master is closed, so the program on the slave sees the line
// go dead; the link stays until line_open replaces it.
void line_drop(PtyLine& line);

// Waits up to `timeout_ms` for received bytes and appends them to
// `pending`. kLineOk when bytes came, kLineTimeout, kLineHungUp, or
// kLineStopped.
int line_fill(PtyLine& line, int timeout_ms);

// Waits until the slave is open again after a hang-up, sleeping between
// looks (over the network: for the next connection). kLineOk, or
// kLineStopped.
int line_wait_reopen(PtyLine& line);

// Sends bytes, adding noise after line ends when asked to, and dropping the
// line once drop_after_bytes have gone out. kLineOk or kLineHungUp.
int line_send(PtyLine& line, std::string_view bytes);

// Sends bytes exactly as given (transfers): no noise, no drop count.
int line_send_raw(PtyLine& line, std::string_view bytes);

// Reads one typed line: bit 7 cleared, CR ends it, LF and NUL are ignored,
// BS and DEL erase. ETX, CAN and SUB end it at once and are returned as the
// line's only character. At most 255 characters are kept. With `echo`, while
// on line, each character kept is echoed as it is taken, an erase as BS
// blank BS and the CR as CR LF. kLineOk with the line in `out`, kLineTimeout
// (the partial line in `out`), kLineHungUp or kLineStopped.
int line_read_line(PtyLine& line, std::string& out, int timeout_ms);

// Reads one byte (raw) within `timeout_ms` into `byte`: kLineOk,
// kLineTimeout, kLineHungUp or kLineStopped.
int line_read_byte(PtyLine& line, int timeout_ms, uint8_t& byte);

// Discards what arrives until `quiet_ms` pass without a byte.
int line_purge(PtyLine& line, int quiet_ms);
