// Placeholder until printer output lands.
#include "pcxshow/printer_output.h"

int16_t print_setup(uint16_t, uint16_t, int16_t, int16_t, int16_t, int16_t) { return 0; }
int16_t print_pcx_file(const char*, int16_t, int16_t) { return -1; }
