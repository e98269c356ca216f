// SPDX-License-Identifier: MIT
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kits/sim/sim_kit.h"
#include "tests/support/scratch_dir.h"

namespace fuzzsupport {

namespace {
std::string scratch;
}

void enter_scratch_dir() {
  if (!scratch.empty()) return;
  scratch = testsupport::make_temp_dir("srfuzz");
  if (scratch.empty()) std::abort();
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
  // The far end sleeps through a wait and after the end of its stream: the
  // kit need not call it for those ticks (it is called for this one).
  if (wait_ticks > 0) {
    if (wait_ticks > 1) sim::peer_rest(wait_ticks - 1);
    wait_ticks = 0;
    return -1;
  }
  if (position >= bytes.size()) {
    sim::peer_rest(UINT32_MAX);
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

namespace {

// Paths given to libFuzzer (corpus directories, inputs, and the values of
// its path flags), made absolute: each target changes into a scratch
// directory on its first input, and libFuzzer writes new inputs and
// artifacts to those paths later on.
std::vector<std::string> absolute_args;
std::vector<char*> arg_pointers;

constexpr std::string_view kPathFlags[] = {
    "-artifact_prefix=",       "-exact_artifact_path=",  "-dict=",
    "-merge_control_file=",    "-features_dir=",         "-seed_inputs=",
    "-load_coverage_summary=", "-save_coverage_summary="};

std::string make_absolute(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return std::string(path);
  // Keep a trailing slash: an artifact prefix is a prefix, not a name.
  std::string full = (here / std::string(path)).string();
  return full;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  absolute_args.clear();
  for (int i = 0; i < *argc; ++i) {
    const std::string_view arg((*argv)[i]);
    std::string fixed(arg);
    if (i > 0 && !arg.empty() && arg.front() != '-') {
      fixed = make_absolute(arg);
    } else {
      for (const std::string_view flag : kPathFlags) {
        if (arg.substr(0, flag.size()) == flag && arg.size() > flag.size()) {
          fixed = std::string(flag) + make_absolute(arg.substr(flag.size()));
        }
      }
    }
    absolute_args.push_back(std::move(fixed));
  }
  arg_pointers.clear();
  for (std::string& a : absolute_args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  *argv = arg_pointers.data();
  return 0;
}
