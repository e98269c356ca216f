// SPDX-License-Identifier: MIT
// The graphics kit's records, one in each of its files, and how each is put
// back as it was at program start (graphics_kit_reset calls them all).
#pragma once

// The emulated screen: no current type, text mode, all planes 0.
void screen_reset();
// The window caption: the program's name alone.
void display_title_reset();
// The stores: nothing used, the disk store closed.
void stores_reset();
// Files are read through the kit's own 2048-byte buffer again.
void work_buffer_reset();
