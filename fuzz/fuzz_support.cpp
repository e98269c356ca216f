#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kits/sim/sim_kit.h"

namespace fuzzsupport {

namespace {
std::string scratch;
}

void enter_scratch_dir() {
  if (!scratch.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "srfuzz.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratch = tmpl;
  std::filesystem::current_path(scratch);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });
}

void clear_scratch_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

void write_file(const char* name, const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::size_t file_size(const char* name) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(name, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

int ChunkStream::next_control() {
  if (wait_ticks > 0) {
    --wait_ticks;
    return -1;
  }
  return take_byte();
}

int ChunkStream::take_byte() {
  return position < bytes.size() ? static_cast<uint8_t>(bytes[position++]) : -1;
}

void ChunkStream::send(std::size_t n) {
  n = std::min(n, bytes.size() - position);
  sim::far_send(bytes.substr(position, n));
  position += n;
}

}  // namespace fuzzsupport
