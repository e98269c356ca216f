// SPDX-License-Identifier: MIT
// The result a view and a print share when the user ends them with Esc.
#pragma once

#include <cstdint>

// Esc ends a view or a print early; the entry counts it as done.
inline constexpr int16_t kEscaped = -20;
