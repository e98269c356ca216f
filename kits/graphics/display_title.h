// SPDX-License-Identifier: MIT
// The caption of the display's window, as display_set_title (in the kit's
// contract) made it, for the display half that opens the window.
#pragma once

// The caption, always valid UTF-8.
const char* display_title();
