// Placeholder until the receive engine lands.
#include "sessionrun/dialogue/receive_engine.h"

int16_t receive_wait(int32_t, char*, ReceiveMode) { return 1; }
int16_t wait_time(int32_t) { return 1; }
int16_t wait_for_text(const char*, int32_t) { return 1; }
int16_t read_line(char* buffer, int32_t) {
  buffer[0] = 0;
  return 1;
}
PassOutcome receive_pass(int16_t, int16_t, char* pass_buffer, const char*, bool) {
  pass_buffer[0] = 0;
  return PassOutcome::time_out;
}
void capture_received(char*, PassOutcome) {}
void capture_write_failed() {}
int16_t contains_nocase(char*, char*) { return 0; }
int16_t contains_nocase(char*, const char*) { return 0; }
void drain_to_screen() {}
int16_t open_session_log() { return 1; }
int16_t open_capture(const char*) { return 1; }
void close_capture() {}
