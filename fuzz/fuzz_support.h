// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: a private working directory for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzsupport {

// Makes a fresh temporary directory the current directory, once per process;
// files a target writes stay inside it.
void enter_scratch_dir();

// Removes every file in the scratch directory (between inputs).
void clear_scratch_dir();

void write_file(const char* name, const uint8_t* data, std::size_t size);

// A far end's stream of chunks read from the fuzz input, one chunk per tick:
// a control byte, then bytes the target sends. Targets give the control bits
// their meanings; the stream only keeps the place and the waits.
struct ChunkStream {
  std::string_view bytes;
  std::size_t position = 0;
  uint32_t wait_ticks = 0;

  // The next control byte at this tick, or -1 while waiting or at the end.
  int next_control();
  // The next byte of the stream, or -1 at the end.
  int take_byte();
  // Sends up to n further bytes of the stream to the program.
  void send(std::size_t n);
};
std::size_t file_size(const char* name);

}  // namespace fuzzsupport
