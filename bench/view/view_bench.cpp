// SPDX-License-Identifier: MIT
// view_bench [runs]: load + first draw of a 10000x10000 one-bit PCX from
// each store that can hold it, and the time per redraw after a key, against
// ImageMagick's `convert file.pcx null:` decoding the same file (with a
// policy of its own that lets ImageMagick take an image this large). Two files:
// a page-like image (white with lines of dense marks) and noise, the worst
// case for run-length coding. Prints milliseconds and ratios; asserts nothing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kits/graphics/emulated_screen.h"
#include "kits/graphics/graphics_kit.h"
#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t side = 10000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Writes a side x side one-bit PCX, row by row.
bool write_pcx(const char* name, bool noise) {
  FILE* out = std::fopen(name, "wb");
  if (out == nullptr) return false;
  const int32_t bpl = side / 8;
  unsigned char header[128] = {10, 5, 1, 1};
  const auto le16 = [&](int at, int v) {
    header[at] = static_cast<unsigned char>(v & 0xFF);
    header[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  le16(8, side - 1);
  le16(10, side - 1);
  le16(12, 300);
  le16(14, 300);
  header[65] = 1;
  le16(66, bpl);
  le16(68, 1);
  std::fwrite(header, 1, sizeof header, out);
  std::vector<uint8_t> row(static_cast<size_t>(bpl));
  std::vector<uint8_t> coded;
  for (int32_t y = 0; y < side; ++y) {
    const bool marks = noise || (y % 60 >= 10 && y % 60 < 40);
    for (int32_t i = 0; i < bpl; ++i) {
      const uint32_t h = mix(static_cast<uint32_t>(y) * 0x9E3779B1U + static_cast<uint32_t>(i));
      // A page: white, with words of dense marks on some lines.
      row[static_cast<size_t>(i)] = !marks                        ? 0xFF
                                    : (noise || (i / 6) % 3 != 2) ? static_cast<uint8_t>(h)
                                                                  : 0xFF;
    }
    coded.clear();
    for (size_t i = 0; i < row.size();) {
      size_t n = 1;
      while (i + n < row.size() && n < 63 && row[i + n] == row[i]) ++n;
      if (n > 1 || row[i] >= 0xC0) coded.push_back(static_cast<uint8_t>(0xC0 | n));
      coded.push_back(row[i]);
      i += n;
    }
    std::fwrite(coded.data(), 1, coded.size(), out);
  }
  return std::fclose(out) == 0;
}

// Wall time of one run of the command, or a negative value if it failed.
double time_command(std::vector<std::string> args, const std::string& extra_env) {
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_entry = extra_env;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_entry.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ms : -1;
}

const char* store_name(int16_t store) {
  return store == store_conventional ? "conventional" : store == store_ems ? "EMS" : "disk";
}

void bench_file(const char* name, int runs) {
  std::printf("\n%s: %dx%d, one bit, %lld bytes\n", name, side, side,
              static_cast<long long>(std::filesystem::file_size(name)));
  std::vector<double> peer;
  for (int i = 0; i < runs; ++i) {
    const double ms =
        time_command({"convert", name, "null:"},
                     "MAGICK_CONFIGURE_PATH=" + std::filesystem::current_path().string());
    if (ms < 0) {
      std::printf("  convert failed or is missing: no peer\n");
      peer.clear();
      break;
    }
    peer.push_back(ms);
  }
  const double peer_ms = peer.empty() ? 0 : median(peer);
  if (!peer.empty()) std::printf("  %-34s %9.1f ms\n", "ImageMagick convert, decode", peer_ms);

  const int32_t needed = image_bytes_needed(6, side, side);
  for (int16_t store : {store_conventional, store_ems, store_disk}) {
    if (store == store_disk) disk_store_open("", 0);
    if (store_free_bytes(store) <= needed) {
      std::printf("  %-34s cannot hold %d bytes\n", store_name(store), needed);
      continue;
    }
    std::vector<double> loads, redraws;
    for (int i = 0; i < runs; ++i) {
      StoredImage image;
      display_set_type(6);
      display_set_mode(1);
      const auto start = Clock::now();
      const int16_t loaded = pcx_load_image(store, name, image, 6);
      const int16_t drawn = loaded == 6 ? image_draw(image, 0, 0, 0, 0, 639, 479, 0) : -1;
      loads.push_back(ms_since(start));
      if (drawn != 0) {
        std::printf("  %s: load %d, draw %d: failed\n", store_name(store), loaded, drawn);
        return;
      }
      // Keys move the view: Down, Right, and a page now and then.
      constexpr int keys = 400;
      int32_t vx = 0, vy = 0;
      const auto draws = Clock::now();
      for (int k = 0; k < keys; ++k) {
        vx = (k % 5 == 4) ? (vx + 640) % (side - 640) : (vx + 32) % (side - 640);
        vy = (vy + 128) % (side - 480);
        image_draw(image, static_cast<int16_t>(vx), static_cast<int16_t>(vy), 0, 0, 639, 479, 0);
      }
      redraws.push_back(ms_since(draws) / keys);
      image_free(image);
      display_set_mode(0);
    }
    const double load_ms = median(loads), redraw_ms = median(redraws);
    char label[64];
    std::snprintf(label, sizeof label, "%s, load + first draw", store_name(store));
    std::printf("  %-34s %9.1f ms", label, load_ms);
    if (peer_ms > 0)
      std::printf("   %.3f x convert (%.1f times faster)", load_ms / peer_ms, peer_ms / load_ms);
    std::printf("\n");
    std::snprintf(label, sizeof label, "%s, redraw after a key", store_name(store));
    std::printf("  %-34s %9.3f ms   %.4f of a 16 ms frame\n", label, redraw_ms, redraw_ms / 16.0);
  }
  if (disk_store_is_open() == 0) disk_store_close(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The disk store's swap file goes into the current directory: work in a
  // directory of our own on the same file system as the build.
  const std::string dir = testsupport::make_temp_dir("view_bench", ".");
  if (dir.empty() || ::chdir(dir.c_str()) != 0) {
    std::perror("view_bench: work directory");
    return 1;
  }
  // ImageMagick's usual policy refuses a PCX of this size; this one lets it.
  if (FILE* policy = std::fopen("policy.xml", "w")) {
    std::fputs(
        "<policymap>\n"
        "  <policy domain=\"resource\" name=\"memory\" value=\"4GiB\"/>\n"
        "  <policy domain=\"resource\" name=\"map\" value=\"4GiB\"/>\n"
        "  <policy domain=\"resource\" name=\"area\" value=\"1GP\"/>\n"
        "  <policy domain=\"resource\" name=\"disk\" value=\"8GiB\"/>\n"
        "</policymap>\n",
        policy);
    std::fclose(policy);
  }
  std::printf("view bench: median of %d runs; the redraw is image_draw of a 640x480 window\n",
              runs);
  int rc = 0;
  for (auto [name, noise] : {std::pair{"page.pcx", false}, std::pair{"noise.pcx", true}}) {
    if (!write_pcx(name, noise)) {
      std::perror(name);
      rc = 1;
      break;
    }
    bench_file(name, runs);
    std::remove(name);
  }
  std::remove("policy.xml");
  if (::chdir("..") == 0) ::rmdir(dir.c_str());
  return rc;
}
