// SPDX-License-Identifier: MIT
// pcxshow's entry: the command line, the print call, and the display path
// from the file's header to the exit code.
#pragma once

#include <cstdint>

// pcxshow file [DPRINT | LPRINT], or pcxshow --help | --version. Shows or
// prints the PCX file and returns the exit code: 0 after a print (whatever
// its outcome), a view ended with Enter, Space or Esc, --help or --version;
// 1 when there is no file argument, the name is longer than 63 characters,
// the file is no readable PCX, there is no display, no store has room for
// it, it cannot be loaded or it cannot be shown. Standard output stays empty
// but for --help and --version; a refusal, and a print that printed nothing
// or not all, say why in one line on standard error.
int pcxshow_main(int argc, char** argv);

// The store for an image of `needed` bytes: conventional memory, else EMS,
// else the disk store (opened here; the caller closes it). A store must
// have more room than needed: on an exact fit no further store is tried.
// Returns the store, or -1 when none has room or `needed` is an error.
int16_t choose_image_store(int32_t needed);
