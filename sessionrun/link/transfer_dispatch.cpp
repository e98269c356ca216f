// Placeholder until transfer dispatch lands.
#include "sessionrun/link/transfer_dispatch.h"

int16_t show_transfer_status(const char*) { return 0; }
int16_t send_file(const char*) { return -1; }
int16_t receive_file(const char*) { return -1; }
int16_t check_text_file(const char*) { return 2; }
void scan_saved_files() {}
int16_t next_save_name(char* name, std::size_t size) {
  if (size > 0) name[0] = 0;
  return 1;
}
