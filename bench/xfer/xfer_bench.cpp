// Throughput of the 1K transfers over a pseudo-terminal, against lrzsz's
// own pair in the same run:
//   ours in:   sx -k  ->  xfer_1k_receive (through the Linux serial kit)
//   ours out:  send_1k (through the Linux serial kit)  ->  rx
//   lrzsz:     sx -k  ->  rx -c
// Each is run five times on the same file, the three taking turns so that
// a machine that gets busier or quieter part way weighs on all three alike;
// the median counts. A ratio above 1 means ours is faster.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sessionrun/link/send_1k.h"
#include "kits/serial/serial_kit.h"
#include "tests/link/pty_far_end.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::size_t kFileSize = 4u << 20;
constexpr int kRuns = 5;

bool same_prefix(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  for (std::size_t i = 0; same && i < kFileSize; ++i) same = std::fgetc(fa) == std::fgetc(fb);
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// One timed transfer; the time is 0 when it failed.
double ours_in() {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok() || !line.link_as("COM2")) return 0;
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, line.master());
  const int16_t r = xfer_1k_receive(1, "dst.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(sx, 60);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double ours_out() {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok() || !line.link_as("COM2")) return 0;
  if (port_open(1, 3, kRxRingSize, kTxRingSize, 115200, 0, 1, 8, 1, 1) != 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "dst.bin"}, line.master(), nullptr, true);
  const int16_t r = send_1k(1, "src.bin", nullptr, nullptr, 24);
  const int status = ptyend::finish(rx, 60);
  const double t = ptyend::wall_seconds() - start;
  port_close(1);
  return (r == 0 && status == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

// lrzsz against itself: sx on the master, rx on the slave (through the
// same relay as above, so that both rx runs see the same line).
double lrzsz_pair() {
  std::filesystem::remove("dst.bin");
  ptyend::Line line;
  if (!line.ok()) return 0;
  const int slave = open(line.slave_path().c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) return 0;
  const double start = ptyend::wall_seconds();
  const pid_t rx = ptyend::spawn({"rx", "-c", "dst.bin"}, slave, nullptr, true);
  const pid_t sx = ptyend::spawn({"sx", "-k", "src.bin"}, line.master());
  const int a = ptyend::finish(sx, 60);
  const int b = ptyend::finish(rx, 60);
  const double t = ptyend::wall_seconds() - start;
  close(slave);
  return (a == 0 && b == 0 && same_prefix("src.bin", "dst.bin")) ? t : 0;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The medians of lrzsz's pair, ours in and ours out, in turns; 0 for one
// whose transfer failed.
std::array<double, 3> medians() {
  double (*const runs[3])() = {lrzsz_pair, ours_in, ours_out};
  const char* const names[3] = {"lrzsz's pair", "ours in", "ours out"};
  std::array<std::vector<double>, 3> times;
  for (int i = 0; i < kRuns; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double t = runs[k]();
      if (t <= 0) {
        std::fprintf(stderr, "xfer: %s failed in turn %d\n", names[k], i + 1);
        return {};
      }
      times[k].push_back(t);
    }
  }
  return {median(times[0]), median(times[1]), median(times[2])};
}

}  // namespace

int main(int argc, char** argv) {
  const int null = open("/dev/null", O_RDONLY);  // no keys for the engines
  if (null >= 0) dup2(null, 0);
  const std::string dir = testsupport::make_temp_dir("xferbench");
  if (dir.empty() || chdir(dir.c_str()) != 0) return 1;
  {
    std::FILE* f = std::fopen("src.bin", "wb");
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < kFileSize; ++i) std::fputc(static_cast<int>(rng() & 0xFF), f);
    std::fclose(f);
  }

  // "xfer_bench in", "xfer_bench out" or "xfer_bench pair" times one
  // transfer alone (for profiling); without an argument everything runs.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "in" || only == "out" || only == "pair") {
    const double t = only == "in" ? ours_in() : only == "out" ? ours_out() : lrzsz_pair();
    std::printf("xfer: %s %.3f s\n", only.c_str(), t);
    return t > 0 ? 0 : 1;
  }
  const auto [pair, in, out] = medians();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  if (pair <= 0 || in <= 0 || out <= 0) {
    std::printf("xfer: a transfer failed (lrzsz %.3f s, ours in %.3f s, ours out %.3f s)\n", pair,
                in, out);
    return 1;
  }
  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("xfer: %zu bytes over a pseudo-terminal, median of %d runs\n", kFileSize, kRuns);
  std::printf("  lrzsz sx -k -> rx -c     %7.3f s  %8.2f MB/s\n", pair, mb / pair);
  std::printf("  sx -k -> xfer_1k_receive %7.3f s  %8.2f MB/s  ratio %.2f\n", in, mb / in, pair / in);
  std::printf("  send_1k -> rx            %7.3f s  %8.2f MB/s  ratio %.2f\n", out, mb / out, pair / out);
  return 0;
}
