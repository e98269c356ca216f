// SPDX-License-Identifier: MIT
// sessionrun --check: reads script.bed as a session would and names each
// line that would not do what its writer meant. Opens no port, dials
// nothing and writes no file.
#pragma once

// One line on standard output per finding, as FILE:LINE: what ("the line"),
// and what follows from it. `dir`, when given, is the script's directory:
// script.bed there, and the files it names relative to it. Returns the exit
// code: 0 for a clean script, 1 with findings, 1 after a refusal (script.bed
// cannot be read) explained on standard error.
int check_script(const char* dir);
