// SPDX-License-Identifier: MIT
// The recording of a session (recording_format.h, docs/recording.md): every
// byte that crossed the line either way with its time, the modem lines as
// they changed and a mark where each script line starts, so that hostsim
// can play the far end again from it.
//
// Bytes are kept exactly, transfers included, except what the line trace
// hides as a secret (line_trace.h: one rule for both): those are kept as a
// secret span of their length. The trace's engine decides each byte in turn
// (line_record_decided) while the recording keeps the order in which the
// bytes crossed, so a byte the trace holds back holds back what follows it.
//
// Every operation is a no-op while no recording is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Creates `path` (mode 0600; an existing file is refused with -EEXIST) and
// starts the recording. Returns 0, or -errno with nothing created.
int16_t line_record_open_file(const char* path);

// Writes what is pending and the end record, and closes the recording. Also
// runs at process exit.
void line_record_close();

// 1 while a recording is open, else 0.
int16_t line_record_active();

// The bytes a recording writes at most, its end record included (> 0; the
// default is kRecordingDefaultLimit). Set after the open.
void line_record_limit(int64_t bytes);

// Bytes that entered the receive ring / left the transmit ring, as they
// crossed (called with the trace's own hooks).
void line_record_rx(std::span<const uint8_t> bytes);
void line_record_tx(std::span<const uint8_t> bytes);

// The next `count` bytes of one direction not yet decided are shown as they
// are, or hidden as a secret.
void line_record_decided(bool tx, bool hidden, std::size_t count);

// A modem line changed ("DTR", "RTS" or "DCD").
void line_record_modem(const char* what, int level);

// The number of the script line about to run, and then its text as the
// trace shows it, its secrets already replaced (the trace's "script" note):
// together one mark.
void line_record_line_number(int32_t number);
void line_record_script_line(const char* text);
