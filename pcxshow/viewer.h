// The viewer: the program's entry, the choice of image store and the key
// loop that moves the view over an image larger than the screen.
#pragma once

#include <cstdint>

#include "pcxshow/graphics_kit.h"

// pcxshow file [DPRINT | LPRINT]: shows or prints the PCX file. Returns the
// exit code: 0 after a print (whatever its outcome) or a view ended with
// Enter, Space or Esc; 1 when there is no file argument, the name is longer
// than 63 characters, there is no display, the file is no readable PCX, no
// store has room for it, it cannot be loaded or it cannot be shown. Standard
// output stays empty; a failure prints one line on standard error.
int pcxshow_main(int argc, char** argv);

// The store for an image of `needed` bytes: conventional memory, else EMS,
// else the disk store (opened here; the caller closes it). A store must
// have more room than needed: on an exact fit no further store is tried.
// Returns the store, or -1 when none has room or `needed` is an error.
int16_t choose_image_store(int32_t needed);

// Shows the image (width w, height h) in the screen window (x1, y1)-(x2, y2)
// and moves the view by the keys until Enter or Space (0) or Esc (-20).
// A failed draw ends it with the draw's result.
int16_t scroll_view(const StoredImage& image, int16_t w, int16_t h, int16_t x1, int16_t y1,
                    int16_t x2, int16_t y2, int16_t page);
