// SPDX-License-Identifier: MIT
// The termios back-end of the serial port: a tty device in raw mode (see
// port_model.h for what each operation promises). Private to kits/serial.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kits/serial/line_backend.h"
#include "kits/serial/port_model.h"

// These operations as the Linux kit calls them: the line for every name
// that is no network link.
extern const LineBackend kTtyLine;

// Opens `name` exclusively and sets it raw at the given speed and format.
int16_t tty_open(const char* name, int32_t baud, int16_t parity, int16_t stop_bits,
                 int16_t data_bits, bool dtr, bool rts);
void tty_close();
void tty_restore();
int16_t tty_set_dtr(bool on);
int16_t tty_set_rts(bool on);
int16_t tty_set_flow(bool on);
void tty_discard(int16_t which);
long tty_read(uint8_t* out, std::size_t room);
long tty_write(const uint8_t* data, std::size_t n);
long tty_output_queued();
bool tty_status(LineStatus& status);
int tty_poll_fd(bool want_read, bool want_write, short* events);
void tty_poll_result(short revents);
void tty_emergency_restore();
void tty_describe(PortFindingFn finding);
