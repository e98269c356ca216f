// SPDX-License-Identifier: MIT
// Console kit: the clock in PC ticks, the keyboard, the bell and the screen.
//
// Shared by sessionrun and pcxshow. On Linux (console_linux.cpp) the screen
// is standard output and the keyboard standard input; the simulated kit
// (kits/sim) replaces all of it with virtual time and scripted keys.
#pragma once

#include <cstdint>
#include <string_view>

// Ticks of 65536 / 1193182 s (about 18.2 per second) since program start,
// modulo 2^32.
uint32_t tick_count();

// One second in ticks, near enough: what every wait and timeout counts in.
constexpr int16_t kTicksPerSecond = 18;

// Returns after `ticks` tick changes; 0 or less returns at once. Result 0.
int16_t ticks_wait(int16_t ticks);

// Sleeps whole seconds, as the standard library's sleep would.
void sleep_seconds(int16_t seconds);

// The ESC key: the abort key, and the key each stop request arrives as.
constexpr int16_t kKeyEsc = 27;

// 1 when a key is waiting, else 0. Never blocks.
int16_t kbd_hit();

// The next key: a character code, or scan code * 256 for the cursor and
// editing keys. Waits for a key when none is waiting (and none can come:
// returns 0 at end of input).
int16_t kbd_read();

// 1 once a stop request (SIGINT, SIGTERM or SIGHUP) has arrived since
// console_open, else 0. A stop request also arrives as one ESC key; this
// lets code that reads only its own cancel key (a transfer's Ctrl-X) see it.
// Never blocks and never clears: a stop request ends the session.
int16_t stop_requested();

// The signal of the first stop request (SIGINT, SIGTERM or SIGHUP; the
// simulated kit's stop request is SIGTERM), 0 before any: for telling a
// person what stopped the session.
int16_t stop_signal();

// Rings the console bell once (byte 7 on the screen).
void console_bell();

// Screen output, in order. When the screen is a terminal, an ESC byte is
// shown as the two characters "^[": no control sequence in a text (such as
// one the far end sent) ever reaches the terminal. Any other screen (a
// pipe, a file) gets the bytes unchanged.
void screen_write(std::string_view text);
void screen_putc(char c);
void screen_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The local time of day from the calendar clock: hour 0..23, minute 0..59.
void clock_local_time(int16_t& hour, int16_t& minute);

// The local date and time from the calendar clock, with the zone's offset
// east of UTC in minutes: a moment a person can place. The simulated kit
// gives 2000-01-01 at its time of day, in UTC.
struct LocalDateTime {
  int16_t year = 0, month = 0, day = 0;  // month and day from 1
  int16_t hour = 0, minute = 0, second = 0;
  int16_t zone_minutes = 0;
};
void clock_local_date_time(LocalDateTime& t);

// Puts /dev/null on each of descriptors 0 to 2 that is closed, so that the
// first file the program opens can never become its standard output or
// standard error (a program started with `1>&-`). Call it first in main,
// before anything is opened. Ends the process with exit code 1 when
// /dev/null cannot be opened.
void console_guard_std_fds();

// Takes the keyboard for the run (a terminal goes raw and non-echoing) and
// arranges for it to be put back on every way out. SIGINT, SIGTERM and SIGHUP
// then arrive as one ESC key each. Result 0, or negative when the terminal
// cannot be set up.
int16_t console_open();

// Puts the keyboard back as console_open found it. Safe to call twice.
void console_close();

// The program's last words, for when the kit ends the process itself: at
// the third stop request, or at a signal that ends a process (SIGQUIT,
// SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, and the faults SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT). It runs inside the signal handler, after the terminal and
// the serial device have their settings back, so it may make only
// async-signal-safe calls. nullptr takes it back.
void console_set_last_words(void (*last_words)());
