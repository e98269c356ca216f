// SPDX-License-Identifier: MIT
// The simulated kit's stop request stands for SIGTERM.
#include <signal.h>

#include "kits/console/console_kit.h"

int16_t stop_signal() { return stop_requested() != 0 ? int16_t{SIGTERM} : int16_t{0}; }
