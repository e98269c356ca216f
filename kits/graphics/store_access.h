// SPDX-License-Identifier: MIT
// How the loader and image_draw reach the rows of a stored image, whichever
// store holds it. A row is `planes` runs of `row_bytes` bytes, plane 0 first.
#pragma once

#include <cstdint>

#include "kits/graphics/graphics_kit.h"

// The largest row of any image: a width of 32767 in four planes.
inline constexpr int32_t stored_row_max_bytes = (32767 / 8 + 2) * 4;

// Takes room for `image` in the store; type, width, height, planes,
// row_bytes and bytes must be set. 0 with the storage fields filled;
// kit_error_room, kit_error_store, kit_error_argument.
int16_t store_reserve(int16_t store, StoredImage& image);

// Puts row `row` (rows come in order from 0). 0, or kit_error_store.
int16_t store_put_row(StoredImage& image, int32_t row, const uint8_t* data);

// Writes out what store_put_row still holds. 0, or kit_error_store.
int16_t store_finish(StoredImage& image);

// Row `row` of the image: a pointer into the store, or into `scratch`
// (stored_row_max_bytes) for a disk image. nullptr when it cannot be read.
const uint8_t* store_get_row(const StoredImage& image, int32_t row, uint8_t* scratch);

// Gives back the room of `image` and marks it unloaded.
void store_release(StoredImage& image);
