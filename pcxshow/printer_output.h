// Printing a monochrome PCX on a LaserJet (PCL raster) or an Epson-style
// dot-matrix printer (ESC/P bit images).
#pragma once

#include <cstdint>

// Stores the settings: 0, -16 printer_type above 1, -17 printer_port above 2.
int16_t print_setup(uint16_t printer_port, uint16_t printer_type, int16_t resolution,
                    int16_t scale, int16_t reset_first, int16_t eject_last);

// Prints the file with its top-left corner at (x, y) printer dots.
int16_t print_pcx_file(const char* file_name, int16_t x, int16_t y);
