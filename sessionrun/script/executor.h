// SPDX-License-Identifier: MIT
// The command executor: the script loop and the commands.
#pragma once

#include <cstdint>

// Runs the whole script; returns when it is exhausted, running is 0 or
// abort is set.
void run_script();

// Runs the current script line.
void execute_command();
