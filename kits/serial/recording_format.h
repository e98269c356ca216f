// SPDX-License-Identifier: MIT
// The recording of a session (docs/recording.md): one text line per record,
// after the header line "sessionrun recording 1":
//
//     TIME KIND [TEXT]
//
// TIME in seconds with microseconds since the recording started. KIND:
//   tx TEXT         bytes the session sent
//   rx TEXT         bytes the far end sent
//   tx-secret N     N bytes of a secret the session sent (never the bytes)
//   rx-secret N     N bytes of the far end's echo of a secret
//   modem NAME 0|1  a modem line (DTR, RTS, DCD) changed
//   line N TEXT     script line N starts (its text, secrets as "*")
//   end complete|cut CRC  the last record: the session ended, or the
//                   recording reached its size bound; CRC is the CRC-32 of
//                   every byte of the file before it, in eight hex digits
// TEXT is printable ASCII as it is and every other byte (and "<") as <XX>.
// Shared by the writer (line_record.cpp) and the reader (recording_read.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view kRecordingHeader = "sessionrun recording ";
inline constexpr int kRecordingVersion = 1;
// The widest byte run of one record, rendered.
inline constexpr std::size_t kRecordingRunWidth = 96;
// The longest record line the reader takes, its line end included.
inline constexpr std::size_t kRecordingLineSize = 512;
// The size bound of a recording by default.
inline constexpr int64_t kRecordingDefaultLimit = int64_t{64} << 20;

// The CRC-32 (IEEE 802.3, reflected, 0xEDB88320) of `bytes`, continuing
// from `crc` (0 to start).
uint32_t recording_crc(uint32_t crc, std::span<const uint8_t> bytes);

// Appends byte `b` as the trace and the records show it: itself, or <XX>. Returns the
// characters written (1 or 4) into `out`, which has room for 4.
std::size_t recording_render(uint8_t b, char* out);

// Decodes a record's TEXT into `out`. False when it is not well formed (a
// bare "<", a bad hex pair, a byte that should have been written as <XX>).
bool recording_decode(std::string_view text, std::string& out);
