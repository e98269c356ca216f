// The receive engine: timed passes over the port, capture of the dialogue,
// and the three waits everything else listens through.
#pragma once

#include <cstdint>

enum class ReceiveMode : int16_t { time = 0, text = 1, line = 2 };

enum class PassOutcome : int16_t { time_out, line_end, cut, found, stopped };

constexpr int kPassBufferSize = 256;
constexpr int kPassMaxStored = 201;

// count passes; text is the awaited text (text mode) or the caller's
// 256-byte line buffer (line mode). See receive_engine.cpp for the results.
int16_t receive_wait(int32_t count, char* text, ReceiveMode mode);
int16_t wait_time(int32_t count);
int16_t wait_for_text(const char* text, int32_t count);
int16_t read_line(char* buffer, int32_t count);

// One pass of at most `ticks` ticks into pass_buffer (256 bytes).
PassOutcome receive_pass(int16_t port, int16_t ticks, char* pass_buffer, const char* awaited,
                         bool idle_check);

// Records one chunk in Session.TMP and the capture file.
void capture_received(char* chunk, PassOutcome outcome);
void capture_write_failed();

// 1 when pattern occurs in text ignoring case. The text is left in upper
// case; so is the pattern when it is a buffer of the caller's.
int16_t contains_nocase(char* text, char* pattern);
int16_t contains_nocase(char* text, const char* pattern);

// Shows what waits in the receive buffer without recording it.
void drain_to_screen();

int16_t open_session_log();
int16_t open_capture(const char* name);
void close_capture();
