// What the session speaks on the line in: its control bytes, its second,
// and whether the modem still has a carrier.
#pragma once

#include <cstdint>

#include "kits/serial/serial_kit.h"

constexpr int16_t kCr = 13;      // ends every line sent to the service
constexpr int16_t kCtrlZ = 26;   // ends a text, and a refused forum
constexpr int16_t kEsc = 27;     // the abort key
// One second in ticks, near enough; the transfer engines count the same.
constexpr int16_t kSecondTicks = 18;
// One minute in ticks.
constexpr uint32_t kMinuteTicks = 1092;

// True while the modem reports a carrier. A port that cannot say reads as
// no carrier: nothing more can reach the service through it.
inline bool carrier_present(int16_t port) { return port_line_status(port, 0, 7) == 1; }
