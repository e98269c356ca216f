// Placeholder until the Linux console kit lands.
#include <cstdarg>
#include <cstdio>

#include "kits/console/console_kit.h"

uint32_t tick_count() { return 0; }
int16_t ticks_wait(int16_t) { return 0; }
void sleep_seconds(int16_t) {}
int16_t kbd_hit() { return 0; }
int16_t kbd_read() { return 0; }
void console_bell() { std::fputc(7, stdout); }
void screen_write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void screen_putc(char c) { std::fputc(c, stdout); }
void screen_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}
void clock_local_time(int16_t& hour, int16_t& minute) {
  hour = 0;
  minute = 0;
}
int16_t console_open() { return 0; }
void console_close() {}
