// SPDX-License-Identifier: MIT
// What the session speaks on the line in: its control bytes and its second.
// Whether the modem still has a carrier is the serial kit's carrier_present.
#pragma once

#include <cstdint>

#include "kits/serial/serial_kit.h"

constexpr int16_t kCr = 13;        // ends every line sent to the service
constexpr int16_t kCtrlZ = 26;     // ends a text, and a refused forum
constexpr int16_t kEsc = kKeyEsc;  // the abort key
// One second in ticks, as the console kit counts it.
constexpr int16_t kSecondTicks = kTicksPerSecond;
// One minute in ticks.
constexpr uint32_t kMinuteTicks = 1092;
