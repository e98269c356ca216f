// Shared by the fuzz targets: a private working directory for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Makes a fresh temporary directory the current directory, once per process;
// files a target writes stay inside it.
void enter_scratch_dir();

// Removes every file in the scratch directory (between inputs).
void clear_scratch_dir();

void write_file(const char* name, const uint8_t* data, std::size_t size);
std::size_t file_size(const char* name);

}  // namespace fuzzsupport
