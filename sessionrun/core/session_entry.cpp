// Placeholder until the entry lands.
#include "sessionrun/core/session_entry.h"
#include "sessionrun/core/session_state.h"

// Fails every run with 1; a session ends through flags in the shared state.
int run_session(int, char**) { return 1; }
int16_t lookup_port_address() { return 1; }
void hang_up() {}
void close_session_files() { session.running = 0; }
void stop_session() {
  session.running = 0;
  // Sets a stop apart from close_session_files, which leaves abort unchanged.
  session.abort = 1;
}
